#pragma once
// Collects what the process writes to standard output (every log line goes
// there) while other tasks keep writing, so that a test can wait for a line a
// connection task logs. One tap at a time; not together with gtest's
// CaptureStdout.
//
//   vtest::OutputTap tap;
//   ...
//   EXPECT_TRUE(tap.waitFor("Unrecognized TR code c901"));
//   tap.text();  // everything so far

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/tempdir.h"

namespace vtest {

class OutputTap {
public:
    OutputTap() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (saved_ < 0 || fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) throw std::runtime_error("cannot tap stdout");
        ::close(fd);
        // Kept open, so that reading needs no new descriptor (tests that use
        // them all up still read their output).
        reader_ = ::open((dir_ / "out").c_str(), O_RDONLY | O_CLOEXEC);
        if (reader_ < 0) throw std::runtime_error("cannot read the tapped stdout");
    }
    // A test that failed while the tap was on had its failure messages
    // caught with the rest: they are shown then, with what the tap caught.
    ~OutputTap() {
        const std::string caught = ::testing::Test::HasFailure() ? text() : std::string();
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(reader_);
        if (!caught.empty()) std::fprintf(stdout, "---- output caught by the tap ----\n%s---- end ----\n", caught.c_str());
    }
    OutputTap(const OutputTap&) = delete;
    OutputTap& operator=(const OutputTap&) = delete;

    std::string text() const {
        std::fflush(stdout);
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::pread(reader_, buf, sizeof buf, static_cast<off_t>(out.size()));
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // Waits (real time, polling every few milliseconds) until the output holds
    // `what`; false when `limit` passes first.
    bool waitFor(const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return waitUntil([&](const std::string& out) { return out.find(what) != std::string::npos; }, limit);
    }

    // Waits the same way until `holds` is true of the output so far.
    bool waitUntil(const std::function<bool(const std::string&)>& holds,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!holds(text())) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    TempDir dir_;
    int saved_ = -1;
    int reader_ = -1;
};

}  // namespace vtest
