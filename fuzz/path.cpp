// Fuzz target: a client's path through every resolver of the path module, on
// a fixed tree with links that stay inside the storage root, lead out of it,
// loop or lead nowhere. What any of them accepts lies below the root as it
// really is, and the resolvers agree with one another:
//   - ConfinePath's answer is clean and below the root; ConfineAndResolve
//     accepts exactly what it accepts, with the same named form, and its
//     resolved and entry forms are ResolveFullPath's (last element followed
//     or not);
//   - ConfineAndResolveFull is ConfineFullPath plus ResolveFullPath;
//   - a PathResolver answers as ResolveFullPath does;
//   - a resolved form that exists opens beneath the root, and the file it
//     opens is spelled back (OpenedPath) as the same form.
//
// Input: 1 byte of flags (bit 0: the rest is a full path, else a client
// path), the rest the path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "vesk/util/path.h"

namespace {

namespace fs = std::filesystem;

struct tree {
    std::string top;   // holds the root and a folder outside it
    std::string root;  // the storage root, real and clean

    tree() {
        char name[] = "/tmp/vorn-fuzz-path-XXXXXX";
        FUZZ_CHECK(::mkdtemp(name) != nullptr);
        top = name;
        root = top + "/root";
        fs::create_directories(root + "/a/b/c");
        fs::create_directories(top + "/outside/x");
        std::FILE* f = std::fopen((root + "/a/file").c_str(), "w");
        FUZZ_CHECK(f != nullptr);
        std::fclose(f);
        const std::pair<const char*, std::string> links[] = {
            {"in", "a"},                    // inside, relative
            {"abs", root + "/a/b"},         // inside, absolute
            {"a/up", "../.."},              // to the root's parent: out
            {"a/self", "."},                // the folder itself
            {"a/b/back", "../../a"},        // inside, climbing back
            {"a/tofile", "../a/file"},      // to a file
            {"out", "../outside"},          // out, relative
            {"outabs", top + "/outside/x"},  // out, absolute
            {"loop1", "loop2"},             // a loop
            {"loop2", "loop1"},
            {"dangling", "nowhere/at/all"},  // to nothing inside
            {"a/b/c/deep", "../../../in/b"},  // a chain of links
        };
        for (const auto& [at, to] : links) fs::create_symlink(to, root + "/" + at);
    }
    ~tree() {
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }
};

const tree& fixture() {
    static const tree t;
    return t;
}

bool below(const std::string& root, const std::string& path) { return vesk::PathWithin(root, path); }

// The existing part of a resolved form lies below the root as the kernel
// sees it.
void checkReallyBelow(const std::string& root, const std::string& resolved) {
    std::string existing = resolved;
    struct stat st {};
    while (existing.size() > root.size() && ::lstat(existing.c_str(), &st) != 0) {
        existing = existing.substr(0, existing.rfind('/'));
    }
    char* real = ::realpath(existing.c_str(), nullptr);
    if (real == nullptr) return;  // a dangling last link: nothing to open
    const std::string r(real);
    std::free(real);
    FUZZ_CHECK(below(root, r));
}

void checkResolved(const std::string& root, const std::string& named, const std::string& resolved,
                   const std::string& entry) {
    FUZZ_CHECK(below(root, named) && below(root, resolved) && below(root, entry));
    FUZZ_CHECK(vesk::CleanPath(resolved) == resolved && vesk::CleanPath(entry) == entry);
    checkReallyBelow(root, resolved);

    auto followed = vesk::ResolveFullPath(root, named, true);
    auto itself = vesk::ResolveFullPath(root, named, false);
    FUZZ_CHECK(followed.ok() && followed.value == resolved);
    FUZZ_CHECK(itself.ok() && itself.value == entry);

    vesk::PathResolver resolver(root);
    auto kept = resolver.Resolve(named, true);
    FUZZ_CHECK(kept.ok() && kept.value == resolved);
    auto keptEntry = resolver.Resolve(named, false);
    FUZZ_CHECK(keptEntry.ok() && keptEntry.value == entry);

    // What exists opens beneath the root, and is spelled back as resolved.
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) == 0) {
        vesk::UniqueFd fd = vesk::OpenResolvedBeneath(root, resolved, O_PATH);
        FUZZ_CHECK(fd);
        auto opened = vesk::OpenedPath(root, fd.get());
        FUZZ_CHECK(opened.ok() && opened.value == resolved);
        auto held = vesk::HoldJudged(root, resolved);
        FUZZ_CHECK(held.ok() && held.value.real == resolved);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const tree& t = fixture();
    const bool full = (data[0] & 1) != 0;
    const std::string_view given(reinterpret_cast<const char*>(data + 1), size - 1);
    // Full paths are read under the root, as the server builds them.
    const std::string path = full ? t.root + "/" + std::string(given) : std::string(given);

    if (full) {
        auto confined = vesk::ConfineFullPath(t.root, path);
        auto both = vesk::ConfineAndResolveFull(t.root, path);
        FUZZ_CHECK(confined.ok() == both.ok());
        if (!both.ok()) return 0;
        FUZZ_CHECK(both.value.named == confined.value);
        checkResolved(t.root, both.value.named, both.value.resolved, both.value.entry);
    } else {
        auto confined = vesk::ConfinePath(t.root, path);
        auto both = vesk::ConfineAndResolve(t.root, path);
        FUZZ_CHECK(confined.ok() == both.ok());
        if (!both.ok()) return 0;
        FUZZ_CHECK(both.value.named == confined.value);
        checkResolved(t.root, both.value.named, both.value.resolved, both.value.entry);
    }
    return 0;
}
