// Single requests on the real vornserver over the wire client: O101 opening
// an existing file (open and close, each open checking the session ID with
// the registry) and O101 creating a new file in folders of 200 and 2,000
// files, against the C901 round trip (the smallest request) in the same run;
// then what 1,000 refused collector logins (L101) with distinct 60,000-byte
// IDs and tokens add to the server's resident memory and its log. Needs the
// private MariaDB that scripts/bench starts.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchClient.h"
#include "bench/harness.h"
#include "testing/realServer.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"

namespace {

namespace fs = std::filesystem;
using vbench::microsecondsPer;
using steady = std::chrono::steady_clock;

constexpr int repetitions = 5;
constexpr int rounds = 500;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_requests: %s\n", what.c_str());
    std::exit(1);
}

long residentKiB(pid_t pid) {
    std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::string_view(line).starts_with("VmRSS:")) kib = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kib;
}

void fillFolder(const std::string& folder, int files) {
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i) {
        std::FILE* f = std::fopen(fmt::format("{}/f{:05}.txt", folder, i).c_str(), "w");
        if (!f) die("cannot fill " + folder);
        std::fclose(f);
    }
}

}  // namespace

int main() {
    vtest::RealServer server;
    // The refused logins below carry 120 KB frames, far beyond what a
    // session takes before its login by default.
    server.set("server", "pre_login_frame_limit", "1100000");
    server.start();
    vbench::BenchClient client(server.port());
    vtest::WireClient& c = client.wire;
    vtest::WireFiles& files = client.files;

    const std::string root = server.storageRoot().string();
    fs::create_directories(root + "/bench");
    std::FILE* f = std::fopen((root + "/bench/existing.txt").c_str(), "w");
    if (!f) die("cannot make the file");
    std::fputs("abc", f);
    std::fclose(f);

    std::vector<double> roundTrip, open, create200, create2000;
    for (int r = 0; r < repetitions; ++r) {
        auto start = steady::now();
        for (int i = 0; i < rounds; ++i) {
            if (!c.call("C901").reader().boolean()) die("C901");
        }
        roundTrip.push_back(microsecondsPer(rounds, start));

        start = steady::now();
        for (int i = 0; i < rounds; ++i) {
            const vtest::WireAnswer h = files.open("/bench/existing.txt", {.readonly = true});
            if (!h.ok) die("open: " + h.text);
            files.close(h.value);
        }
        open.push_back(microsecondsPer(rounds, start));

        for (auto [count, into] : {std::pair{200, &create200}, std::pair{2000, &create2000}}) {
            const std::string folder = fmt::format("/bench/r{}_{}", r, count);
            fillFolder(root + folder, count);
            start = steady::now();
            for (int i = 0; i < rounds / 5; ++i) {
                const vtest::WireAnswer h = files.open(fmt::format("{}/new{}.txt", folder, i), {.existOnly = false});
                if (!h.ok) die("create: " + h.text);
                files.close(h.value);
            }
            into->push_back(microsecondsPer(rounds / 5, start));
        }
    }
    std::printf("C901 round trip          %8.1f us\n", vbench::median(roundTrip));
    std::printf("O101 open + close        %8.1f us  (%.1f round trips)\n", vbench::median(open),
                vbench::median(open) / vbench::median(roundTrip));
    std::printf("O101 create, 200 files   %8.1f us\n", vbench::median(create200));
    std::printf("O101 create, 2000 files  %8.1f us\n", vbench::median(create2000));

    // Refused collector logins: each a fresh connection with its own huge ID.
    constexpr int tries = 1000;
    constexpr size_t huge = 60000;
    const auto attempt = [&](const std::string& id, const std::string& pwd) {
        vtest::WireClient l(server.port());
        l.exchangeKey();
        vtest::WireWriter w;
        w.text(id).text(pwd).text("aa:bb").text("PC1");
        l.send("L101", w, vtest::enciphered);
        (void)l.closedByServer();
    };
    attempt(std::string(huge, 'w'), std::string(huge, 'f'));
    const size_t logBefore = server.log().size();
    const long memoryBefore = residentKiB(server.pid());
    for (int i = 0; i < tries; ++i) {
        attempt(fmt::format("{:05}", i) + std::string(huge - 5, 'u'), std::string(huge, static_cast<char>('a' + i % 26)));
    }
    if (!server.waitForLog(fmt::format("User[{:05}", tries - 1))) die("the last refused login was not logged");
    std::printf("%d refused L101 of %zu-byte IDs: resident memory %+ld KiB, log +%zu bytes\n", tries, huge,
                residentKiB(server.pid()) - memoryBefore, server.log().size() - logBefore);
    return 0;
}
