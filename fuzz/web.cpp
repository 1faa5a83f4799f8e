// Fuzz target: the request parsing of the web framework. Each input is read
// two ways: as form text (query parameters, the getters' number and truth
// readings, a JSON body) without any socket, and as the bytes of one HTTP
// exchange sent to a web service in this process, whose one route reads the
// form, the cookie session, a multipart body with files and, for a file,
// answers Range and conditional headers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "vesk/base/fd.h"
#include "vesk/json/json.h"
#include "vesk/web/web.h"

namespace {

using vesk::web::Param;

// The getters over one form, as a route reads its fields.
void readFields(const Param& p) {
    for (const char* key : {"a", "path", "n", "b", "json", "file"}) {
        (void)p.GetParam(key);
        (void)p.GetParamDefault(key, "d");
        (void)p.GetParamInt64(key);
        (void)p.GetParamInt32(key);
        (void)p.GetParamUint64(key);
        (void)p.GetParamBool(key);
        (void)p.GetParamBoolDefault(key, true);
    }
    (void)vesk::json::Decode(p.GetParam("json"));
}

// A small file the route serves, so that Range and conditional headers are read.
std::shared_ptr<vesk::UniqueFd> servedFile() {
    auto fd = std::make_shared<vesk::UniqueFd>(::memfd_create("fuzz-web", MFD_CLOEXEC));
    const std::string content(4096, 'r');
    (void)!::write(fd->get(), content.data(), content.size());
    return fd;
}

void route(const std::string& path, Param& p, vesk::web::Session&) {
    if (path == "/upload" && !p.ReadUploads()) return;
    readFields(p);
    for (const auto& [name, file] : p.Request.Files) (void)file->ReadAll();
    if (path == "/file") {
        vesk::web::ServeContent(p, servedFile(), 4096, 1700000000);
        return;
    }
    p.Success();
}

// One web service for the whole run, on a free loopback port.
struct Web {
    std::string folder;
    vesk::web::SessionTable table;
    std::unique_ptr<vesk::web::Service> service;
    std::thread thread;

    Web() {
        char pattern[] = "/tmp/fuzz-web-XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "/tmp";
        vesk::web::Service::Options options;
        options.readTimeout = std::chrono::milliseconds(500);
        options.keepAliveTimeout = std::chrono::milliseconds(500);
        options.uploads = [this](const std::string& path) {
            return path == "/upload" ? vesk::web::UploadRule{true, 1 << 20, folder} : vesk::web::UploadRule{};
        };
        service = std::make_unique<vesk::web::Service>(table, route, options);
        if (service->Bind(0)) std::abort();
        thread = std::thread([this] { (void)service->Serve(); });
    }
};

Web& web() {
    static Web* w = new Web();  // lives for the run: the service's threads may outlast a static destructor
    return *w;
}

// Sends `request` on a fresh connection, ends the sending side and reads the
// answer until the service closes.
void exchange(std::string_view request) {
    vesk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(web().service->Port()));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    while (!request.empty()) {
        const ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        request.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd.get(), SHUT_WR);
    char buf[65536];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        if (::read(fd.get(), buf, sizeof buf) <= 0) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    vesk::web::Request get;
    get.Method = "GET";
    get.RawQuery = std::string(input);
    readFields(Param(std::move(get)));
    vesk::web::Request post;
    post.Method = "POST";
    post.Form = vesk::web::ParseQuery(input);
    readFields(Param(std::move(post)));
    (void)vesk::json::Decode(input);
    (void)vesk::web::DetectContentType(input);

    exchange(input);
    return 0;
}
