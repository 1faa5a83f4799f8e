/*
 * Turns a connection string into settings that start from the struct's defaults and change only
 * where the text gives something. The text is cut from the right: the last '/' splits off the
 * database name and the parameters, then the last '@' before the network part ends the user part.
 * Parameters are applied before the address, so when both are faulty the parameter's error is the
 * one returned. The first error ends the parse and comes back beside default settings.
 */
#include "vesk/database/connstring.h"

#include <fmt/printf.h>

#include "vesk/database/value.h"
#include "vesk/util/strutils.h"

namespace vesk::xsql {

namespace {

// Splits at the first '('. Without one the whole text is the protocol, so a bare "tcp" keeps the
// default host and port and a bare "unix" gets the default socket path.
Error setAddress(ConnSettings& s, std::string_view net) {
    if (net.empty()) return {};  // the defaults: TCP to 127.0.0.1:3306
    std::string_view proto = net, address;
    if (const size_t open = net.find('('); open != std::string_view::npos) {
        if (net.back() != ')') return fail("Invalid connection string: the address must end with ')'");
        proto = net.substr(0, open);
        // The 2 leaves out both parentheses: in "tcp(h:1)" `open` is 3 and the size is 8, which
        // gives the 3 characters "h:1".
        address = net.substr(open + 1, net.size() - open - 2);
    }
    if (proto == "unix") {
        s.unixSocket = true;
        s.socket = address.empty() ? "/tmp/mysql.sock" : std::string(address);
        return {};
    }
    if (proto != "tcp") return fail(fmt::sprintf("Invalid connection string: unknown network '%s'", proto));
    if (address.empty()) return {};
    // host, host:port, [v6], [v6]:port
    std::string_view host = address, port;
    if (address.front() == '[') {
        const size_t close = address.find(']');
        if (close == std::string_view::npos) return fail("Invalid connection string: unclosed '[' in the address");
        host = address.substr(1, close - 1);
        std::string_view rest = address.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return fail("Invalid connection string: malformed address");
            port = rest.substr(1);
        }
    } else if (const size_t colon = address.rfind(':'); colon != std::string_view::npos) {
        // The last ':' starts the port, so an IPv6 address has to come in brackets.
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    if (!host.empty()) s.host = std::string(host);
    if (!port.empty()) {
        auto p = ParseInt64(port);
        // The range test sees only the number, so a sign is looked for in the text itself.
        if (!p || *p <= 0 || *p > 65535 || port.front() == '+' || port.front() == '-') {
            return fail(fmt::sprintf("Invalid connection string: bad port '%s'", port));
        }
        s.port = static_cast<unsigned>(*p);
    }
    return {};
}

Error setParameter(ConnSettings& s, std::string_view param) {
    const size_t eq = param.find('=');
    const std::string_view key = param.substr(0, eq);
    // Without '=' the key is the whole text and the value is empty, so a bare "loc" fails as
    // unsupported.
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
    if (key == "parseTime") {
        if (value != "true" && value != "false") {
            return fail(fmt::sprintf("Invalid connection string: bad parseTime value '%s'", value));
        }
        // Checked but stored nowhere: both values give the same settings.
        return {};
    }
    if (key == "loc") {
        if (value == "Local") {
            // Set although it is the default, so that the later one wins in "loc=UTC&loc=Local".
            s.utc = false;
        } else if (value == "UTC") {
            s.utc = true;
        } else {
            return fail(fmt::sprintf("Invalid connection string: unsupported loc '%s'", value));
        }
        return {};
    }
    if (key == "charset") {
        if (value.empty()) return fail("Invalid connection string: empty charset");
        s.charset = std::string(value);
        return {};
    }
    if (key == "maxIdleConns" || key == "maxOpenConns") {
        auto n = ParseInt64(value);
        if (!n || *n < 0 || value.front() == '+') {
            return fail(fmt::sprintf("Invalid connection string: bad %s '%s'", key, value));
        }
        (key == "maxIdleConns" ? s.maxIdleConns : s.maxOpenConns) = static_cast<size_t>(*n);
        return {};
    }
    return fail(fmt::sprintf("Invalid connection string: unknown parameter '%s'", key));
}

}  // namespace

Result<ConnSettings> ParseConnString(std::string_view text) {
    ConnSettings s;
    // The database name follows the last '/': socket paths and passwords may hold '/' before it.
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return {{}, fail("Invalid connection string: missing '/' before the database name")};
    std::string_view head = text.substr(0, slash), tail = text.substr(slash + 1);

    const size_t question = tail.find('?');
    s.database = std::string(tail.substr(0, question));
    if (question != std::string_view::npos) {
        for (const std::string& param : strutils::Split(tail.substr(question + 1), "&")) {
            if (param.empty()) continue;
            if (Error err = setParameter(s, param)) return {{}, err};
        }
    }

    // A socket path may hold '@' too, so the user part ends at the last '@'
    // before the network part starts.
    std::string_view net = head;
    const size_t open = head.find("tcp(") != std::string_view::npos ? head.rfind("tcp(") : head.rfind("unix(");
    // In "u:p:w@x/y@tcp(h:1)" the network part starts at 10, so the backward search finds the '@'
    // at 9 and not the password's own at 5. When `open` is npos, the last '@' of the whole head
    // counts.
    const size_t at = head.rfind('@', open == std::string_view::npos ? std::string_view::npos : open);
    if (at != std::string_view::npos) {
        const std::string_view userinfo = head.substr(0, at);
        net = head.substr(at + 1);
        // The first ':' ends the user name and later ones belong to the password: "u:p:w" is user
        // "u" with password "p:w".
        const size_t colon = userinfo.find(':');
        s.user = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) s.password = std::string(userinfo.substr(colon + 1));
    }
    if (Error err = setAddress(s, net)) return {{}, err};
    return {std::move(s), {}};
}

}  // namespace vesk::xsql
