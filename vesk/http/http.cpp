/*
 * Sends form data to HTTP services with libcurl, as URL-encoded text or as a multipart upload with
 * one file. The form posts and upload posts first build a body in memory, then pass it to `Post`,
 * which checks the URL and drives one `Exchange`: `setup` fills a fresh curl handle, and `run`
 * steps it until it ends or a time limit passes. What outlives an exchange is the client's cookie
 * store, which curl reaches under the store's own locks. Errors travel back as values, and the
 * HTTP status goes separately to callers that ask for it.
 */
#include "vesk/http/http.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

#include <fcntl.h>

#include <curl/curl.h>
#include <fmt/printf.h>
#include <openssl/rand.h>

#include "vesk/base/clock.h"
#include "vesk/crypto/hash.h"
#include "vesk/json/json.h"
#include "vesk/base/fd.h"
#include "vesk/process/process.h"
#include "vesk/base/io.h"

namespace vesk::http {

// The cookies of one client, shared by the curl handles of its posts.
struct Client::Cookies {
    CURLSH* share = nullptr;
    // One mutex for each kind of data curl can lock; the `curl_lock_data` value is the index, so
    // the array has `CURL_LOCK_DATA_LAST` entries.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Cookies() {
        share = curl_share_init();
        // Without a share the object still exists with a null `share`; `setup` tests for that and
        // posts without cookies.
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Cookies::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Cookies::unlock);
        // curl hands this pointer back to `lock` and `unlock`, so the object has to stay at its
        // address as long as the share lives.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    // curl refuses to free a share that a handle still uses, so a client has to outlive its
    // running posts.
    ~Cookies() {
        if (share) curl_share_cleanup(share);
    }
    // A copy would free the same share twice, and the callbacks would still point at the first
    // object.
    Cookies(const Cookies&) = delete;
    Cookies& operator=(const Cookies&) = delete;

    // The requested access kind is ignored: readers take the mutex exclusively too, so they wait
    // for one another.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Cookies*>(self)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Cookies*>(self)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

namespace {

// Both the client constructor and `Post` call this; `call_once` lets one caller initialise curl
// while concurrent callers wait for it to finish.
void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl calls this for each piece of the body, which has no terminating zero. Returning anything
// but the full byte count would make curl abort the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // The bytes are read as unsigned so that `c >> 4` stays within 0 to 15; a negative `char`
    // would index outside `hex`. For example "a b/" becomes "a+b%2F", as "/" is 0x2F.
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
}

// `\` and `"` escaped, so a name cannot end its quoted header parameter.
std::string escapeQuotes(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Hex digits need no quoting in the Content-Type header, and 30 bytes give 60 of them, below the
// 70 characters multipart allows for a boundary.
Result<std::string> randomBoundary() {
    unsigned char bytes[30];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {{}, fail("multipart: no random boundary")};
    return {HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)), {}};
}

// A read error (a folder, a failing disk) is an error, never a shorter file.
Result<std::string> readWholeFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {{}, fail(fmt::sprintf("open %s: %s", path, io::ErrnoText(errno)))};
    // Opening a folder read-only succeeds, so that mistake shows up here, at the read, and not at
    // `open`.
    auto content = process::readAll(fd.get());
    if (content.err) return {{}, fail(fmt::sprintf("%s: %s", path, content.err.text()))};
    return content;
}

// Trailing slashes are dropped first: "/a/b/" gives "b". The loop stops at one character and the
// size test returns it whole, so "/" stays "/" and does not become an empty name.
std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

std::string multipartBody(const std::string& boundary, const Form& form, const std::string& fileField,
                          const std::string& fileName, const std::string& content) {
    std::string body = "--" + boundary + "\r\n";
    body += fmt::sprintf("Content-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n",
                         escapeQuotes(fileField), escapeQuotes(fileName));
    body += "Content-Type: application/octet-stream\r\n\r\n";
    // The content is appended raw, with its length, so zero bytes in a binary file survive.
    body += content;
    for (const auto& [name, values] : form) {
        // `front()` on an empty vector is undefined, so a field without values is left out.
        // `mentions` makes the same test.
        if (values.empty()) continue;
        // The line break before the dashes belongs to the delimiter, so the preceding part does
        // not gain a trailing CRLF.
        body += "\r\n--" + boundary + "\r\n";
        body += fmt::sprintf("Content-Disposition: form-data; name=\"%s\"\r\n\r\n", escapeQuotes(name));
        body += values.front();
    }
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

// Looks at the same pieces `multipartBody` writes, so the two must change together. Unescaped
// names are enough to test: escaping only inserts backslashes, which a hex boundary never
// contains.
bool mentions(const Form& form, const std::string& fileField, const std::string& fileName,
              const std::string& content, const std::string& boundary) {
    auto has = [&](const std::string& s) { return s.find(boundary) != std::string::npos; };
    if (has(content) || has(fileField) || has(fileName)) return true;
    for (const auto& [name, values] : form) {
        if (has(name) || (!values.empty() && has(values.front()))) return true;
    }
    return false;
}

Error postError(const std::string& url, std::string_view why) {
    return fail(fmt::sprintf("Post \"%s\": %s", url, why));
}

}  // namespace

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions options) : options_(options) {
    // This has to come before the cookie store, whose constructor already calls curl.
    initCurl();
    if (options_.keepCookies) cookies_ = std::make_unique<Cookies>();
}

// Defined here because `Cookies` is only declared in the header, and `unique_ptr` needs the
// complete type to delete it.
Client::~Client() = default;

// One request/answer exchange on a fresh curl handle, driven in small steps so
// that the time limits follow `Clock::current()`.
struct Exchange {
    Client& client;
    const std::string& url;
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::array<char, CURL_ERROR_SIZE> errorText{};
    Reply reply;

    // curl keeps pointers to `body`, `reply.body` and `errorText` without copying them, so `body`
    // must outlive `run` and the exchange must not be moved after this call.
    void setup(const std::string& contentType, const std::string& body) {
        CURL* e = easy.get();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects get the same limit, since a Location header could otherwise lead curl to
        // another protocol.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // By curl's default a 301, 302 or 303 turns the post into a GET without the body, while
        // 307 and 308 repeat the post.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        // Keeps curl from using signals for its timeouts, which would disturb other threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collectBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText.data());
        if (client.cookies_ && client.cookies_->share) {
            curl_easy_setopt(e, CURLOPT_SHARE, client.cookies_->share);
            curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
        }
        curl_slist* list = nullptr;
        // "Expect:" without a value removes the "Expect: 100-continue" header curl may add to
        // larger posts, which would delay the body while it waits for the peer's go-ahead.
        std::vector<std::string> lines = {"Content-Type: " + contentType, "Connection: close", "Expect:"};
        for (const std::string& h : client.options().headers) {
            // A line break inside an entry would start another header line.
            if (h.find_first_of("\r\n") == std::string::npos) lines.push_back(h);
        }
        for (const std::string& h : lines) {
            // A failed append returns null and leaves the old list intact; assigning it directly
            // would lose the list's head.
            if (curl_slist* longer = curl_slist_append(list, h.c_str())) list = longer;
        }
        // curl does not copy the list, so the exchange owns it until the transfer is over.
        headers.reset(list);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    }

    // Gives 0 until a response's status line has arrived; after redirects it is the last
    // response's code.
    long answerStatus() {
        long code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    bool connected() {
        curl_off_t connectTime = 0;
        long requestSize = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connectTime);
        curl_easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &requestSize);
        return connectTime > 0 || requestSize > 0;
    }

    // Whether the time limits are passed; `why` tells which one.
    bool overdue(Clock::time_point start, std::string& why) {
        const auto now = Clock::current().now();
        const ClientOptions& o = client.options();
        // The overall limit is tested first and holds whether connected or not. With the defaults,
        // an unconnected exchange ends at 30000 ms, and a connected one may go on until 300000 ms.
        // With a 5 s overall limit the message is "no answer within 5000 ms", even if no
        // connection was made.
        if (now - start >= o.timeout) {
            why = fmt::sprintf("no answer within %d ms", static_cast<long long>(o.timeout.count()));
            return true;
        }
        if (!connected() && now - start >= o.connectTimeout) {
            why = fmt::sprintf("no connection within %d ms", static_cast<long long>(o.connectTimeout.count()));
            return true;
        }
        return false;
    }

    // Steps the transfer until it finishes, curl fails or `overdue` reports a limit. In the last
    // case `result` stays `CURLE_OK` and only `late` records the reason.
    Error run() {
        std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
        if (!multi) return postError(url, "out of memory");
        curl_multi_add_handle(multi.get(), easy.get());
        const auto start = Clock::current().now();
        CURLcode result = CURLE_OK;
        std::string late;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int left = 0;
                // The transfer's own result comes only through this message queue;
                // `curl_multi_perform` reports just the state of the multi handle.
                while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
                }
                break;
            }
            if (overdue(start, late)) break;
            // Returns early on socket activity and otherwise after 20 ms, so the limits are tested
            // again even when the peer is silent.
            curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
        }
        // This decides what counts as an answer. If the head says 200 and the limit passes during
        // the body, the exchange succeeds with a partial body. Too many redirects remains an
        // error, because its status, such as 302, belongs to a redirect and not to a final answer.
        reply.status = static_cast<int>(answerStatus());
        curl_multi_remove_handle(multi.get(), easy.get());
        // Once the answer's head is in, a broken or late body still counts
        // with the bytes read so far.
        if (reply.status > 0 && result != CURLE_TOO_MANY_REDIRECTS) return {};
        if (!late.empty()) return postError(url, late);
        if (result != CURLE_OK) {
            // curl does not fill the buffer for each failure, so an empty one falls back to the
            // general text for the code.
            return postError(url, errorText[0] ? errorText.data() : curl_easy_strerror(result));
        }
        return {};
    }
};

std::string EncodeForm(const Form& form) {
    std::string out;
    for (const auto& [name, values] : form) {
        for (const std::string& value : values) {
            // Each pair adds at least "=", so `out` is empty only before the first one. Values "1"
            // and "2" under "a" give "a=1&a=2"; a field without values adds nothing.
            if (!out.empty()) out.push_back('&');
            appendEscaped(out, name);
            out.push_back('=');
            appendEscaped(out, value);
        }
    }
    return out;
}

Result<Multipart> BuildUpload(const Form& form, const std::string& fileField,
                              const std::string& filePath) {
    auto content = readWholeFile(filePath);
    if (content.err) return {{}, content.err};
    return BuildUploadFromBytes(form, fileField, baseName(filePath), content.value);
}

Result<Multipart> BuildUploadFromBytes(const Form& form, const std::string& fileField,
                                       const std::string& fileName, const std::string& content) {
    // A boundary that occurs in the data would end a part early, so a new one is drawn until none
    // of the pieces holds it.
    for (;;) {
        auto boundary = randomBoundary();
        if (boundary.err) return {{}, boundary.err};
        if (mentions(form, fileField, fileName, content, boundary.value)) continue;
        return {{"multipart/form-data; boundary=" + boundary.value,
                 multipartBody(boundary.value, form, fileField, fileName, content)},
                {}};
    }
}

Result<Reply> Post(Client& client, const std::string& url, const std::string& contentType,
                   std::string body) {
    initCurl();
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) return {{}, postError(url, "out of memory")};
    // Used only as a check, so that a malformed URL gets its own "parse" error before any
    // connection. With no flags set, a URL without a scheme, such as "host/path", is rejected.
    if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return {{}, fail(fmt::sprintf("parse \"%s\": %s", url, curl_url_strerror(rc)))};
    }
    Exchange exchange{client, url};
    if (!exchange.easy) return {{}, postError(url, "out of memory")};
    exchange.setup(contentType, body);
    if (Error err = exchange.run()) return {{}, err};
    return {std::move(exchange.reply), {}};
}

Error DecodeAnswer(const std::string& body, nlohmann::json& answer) {
    // `answer` is assigned only after a successful decode, so on an error it keeps its former
    // value.
    auto decoded = json::Decode(body);
    if (decoded.err) return decoded.err;
    answer = std::move(decoded.value);
    return {};
}

namespace detail {

Result<Reply> formPost(Client& client, const std::string& url, const Form& form, int* status) {
    auto reply = Post(client, url, "application/x-www-form-urlencoded", EncodeForm(form));
    // A failed `Post` returns a default `Reply`, so the status is 0 then.
    if (status) *status = reply.value.status;
    return reply;
}

Result<Reply> uploadPost(Client& client, const std::string& url, const Form& form,
                         const std::string& fileField, const std::string& filePath, int* status) {
    // Set early because a file that cannot be read returns before there is a reply to take the
    // status from.
    if (status) *status = 0;
    auto upload = BuildUpload(form, fileField, filePath);
    if (upload.err) return {{}, upload.err};
    auto reply = Post(client, url, upload.value.contentType, std::move(upload.value.body));
    if (status) *status = reply.value.status;
    return reply;
}

}  // namespace detail

Error HTTPFormPostEx(Client& client, const std::string& url, const Form& form, int* status) {
    return detail::formPost(client, url, form, status).err;
}

Result<nlohmann::json::object_t> FormPostEx(Client& client, const std::string& url, const Form& form,
                                            int* status) {
    nlohmann::json answer;
    if (Error err = HTTPFormPostEx(client, url, form, answer, status)) return {{}, err};
    // Valid JSON such as `[]` or `null` ends here as an error, with `status` already filled in
    // from the answer.
    if (!answer.is_object()) return {{}, fail("Can't convert a response to JSON")};
    return {answer.get<nlohmann::json::object_t>(), {}};
}

Error HTTPUploadPostEx(Client& client, const std::string& url, const Form& form,
                       const std::string& fileField, const std::string& filePath, int* status) {
    return detail::uploadPost(client, url, form, fileField, filePath, status).err;
}

Result<std::size_t> ByteWriter::Write(std::string_view bytes) {
    Buf.append(bytes);
    return {bytes.size(), {}};
}

ByteWriter NewByteWriter() { return {}; }

}  // namespace vesk::http
