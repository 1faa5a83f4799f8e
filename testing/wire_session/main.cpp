// wire_session: one client session against a running server over the wire,
// with the tests' own protocol client: the key exchange, the login (L100) and
// the client session (L901), then, when a path is given, a file written there
// and read back. It shows a newcomer what a client driver does, and the
// README's first steps run it.
//
//   wire_session <client port> <user ID> <password> [<path> <text>]
//
// The server is dialled on 127.0.0.1. Exit status 0 when every step succeeded,
// 1 when the server refused one (its text is printed), 2 on a usage error.

#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "testing/wireLogin.h"

namespace {

int refused(const std::string& step, const std::string& text) {
    fmt::print("{} refused: {}\n", step, text);
    return 1;
}

int session(int port, const std::string& id, const std::string& password, const std::string& path,
            const std::string& text) {
    vtest::WireClient c(port);
    vtest::WireReader version = c.call("C902").reader();
    (void)vtest::wireAnswerHead(version);
    const std::string accepted = version.text();
    fmt::print("connected to 127.0.0.1:{}; the server accepts client version {}\n", port, accepted);

    vtest::WireLoginRequest request;
    request.id = id;
    request.password = password;
    request.clientVersion = accepted;
    const vtest::WireLoginReply login = vtest::wireLogin(c, request);
    if (!login.answered) return refused("login", "the server closed the connection without an answer (see its log)");
    if (login.result != "1") return refused("login", login.resultText);
    fmt::print("logged in as '{}'\n", id);
    vtest::WireFiles files(c, vtest::registerWireSession(c, "02-00-00-00-00-01", "wire-session"));
    fmt::print("client session {}\n", files.sessionID);
    if (path.empty()) return 0;

    const vtest::WireAnswer made = files.open(path, {.existOnly = false});
    if (!made.ok) return refused("open for writing", made.text);
    const vtest::WireAnswer wrote = files.write(made.value, 0, text);
    if (!wrote.ok) return refused("write", wrote.text);
    if (const vtest::WireAnswer closed = files.close(made.value, 0, text.size()); !closed.ok) {
        return refused("close", closed.text);
    }
    fmt::print("wrote {} bytes to {}\n", wrote.value, path);

    const vtest::WireAnswer opened = files.open(path, {.readonly = true});
    if (!opened.ok) return refused("open for reading", opened.text);
    const vtest::WireAnswer read = files.read(opened.value, 0, static_cast<uint32_t>(text.size()));
    if (!read.ok) return refused("read", read.text);
    if (const vtest::WireAnswer closed = files.close(opened.value, read.bytes.size(), 0); !closed.ok) {
        return refused("close", closed.text);
    }
    fmt::print("read back from {}: {}\n", path, read.bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::fputs("usage: wire_session <client port> <user ID> <password> [<path> <text>]\n", stderr);
        return 2;
    }
    int port = 0;
    try {
        port = std::stoi(argv[1]);
    } catch (const std::exception&) {
        std::fputs("wire_session: the client port must be a number\n", stderr);
        return 2;
    }
    try {
        return session(port, argv[2], argv[3], argc == 6 ? argv[4] : "", argc == 6 ? argv[5] : "");
    } catch (const std::exception& e) {
        fmt::print("wire_session: {}\n", e.what());
        return 1;
    }
}
