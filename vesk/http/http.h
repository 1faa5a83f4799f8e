#pragma once
// Form posts to outside HTTP services (push server, notification URLs, our own
// running server, imaging hubs), reading JSON answers.
//
// A post never waits for ever: the client's connect and overall time limits
// run on `vesk::Clock`. The answer's HTTP status is handed to callers that ask
// for it, but it never decides success: an error status with a readable JSON
// body is a success, as the peers expect.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/base/error.h"

namespace vesk::http {

// URL form values: field name to its values.
using Form = std::map<std::string, std::vector<std::string>>;

struct ClientOptions {
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds timeout = std::chrono::minutes(5);  // the whole exchange
    bool keepCookies = true;  // answers' cookies go back with later posts of this client
    // Further request header lines ("Name: value"), such as a sender
    // credential; a line holding a CR or LF is left out.
    std::vector<std::string> headers;
};

// The caller's client. It may be shared between tasks; its cookies are shared with it.
class Client {
public:
    Client();
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientOptions& options() const { return options_; }

    struct Cookies;  // the cookie store behind the posts

private:
    friend struct Exchange;
    ClientOptions options_;
    std::unique_ptr<Cookies> cookies_;
};

// What the peer answered.
struct Reply {
    int status = 0;
    std::string body;
};

// The form as "application/x-www-form-urlencoded" text: fields in name order,
// name=value pairs percent-encoded (a blank as "+"), joined by "&".
std::string EncodeForm(const Form& form);

// A multipart body with its Content-Type header value.
struct Multipart {
    std::string contentType;
    std::string body;
};

// One file part (field `fileField`, the path's last element as file name,
// type application/octet-stream) followed by the first value of every form
// field, under a fresh random boundary that occurs nowhere in the content.
Result<Multipart> BuildUpload(const Form& form, const std::string& fileField,
                              const std::string& filePath);

// The same for file content the caller has read already, sent as `fileName`.
Result<Multipart> BuildUploadFromBytes(const Form& form, const std::string& fileField,
                                       const std::string& fileName, const std::string& content);

// One POST of `body`, the connection closed after the exchange. An error is a
// URL that does not parse, a failed transport or a time limit passed before
// the answer's head came; once the head is in, a broken or late body counts
// with the bytes that arrived.
Result<Reply> Post(Client& client, const std::string& url, const std::string& contentType,
                   std::string body);

// Decodes an answer body into `answer`.
Error DecodeAnswer(const std::string& body, nlohmann::json& answer);
template <class T>
Error DecodeAnswer(const std::string& body, T& answer) {
    nlohmann::json value;
    if (Error err = DecodeAnswer(body, value)) return err;
    try {
        value.get_to(answer);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    return {};
}

namespace detail {
Result<Reply> formPost(Client& client, const std::string& url, const Form& form, int* status);
Result<Reply> uploadPost(Client& client, const std::string& url, const Form& form,
                         const std::string& fileField, const std::string& filePath, int* status);
}  // namespace detail

// Posts `form` URL-encoded; the answer is not read as JSON. `status`, when
// given, receives the answer's HTTP status (0 without an answer).
Error HTTPFormPostEx(Client& client, const std::string& url, const Form& form,
                     int* status = nullptr);

// Posts `form` URL-encoded and decodes the JSON answer into `answer`.
template <class T>
Error HTTPFormPostEx(Client& client, const std::string& url, const Form& form, T& answer,
                     int* status = nullptr) {
    auto reply = detail::formPost(client, url, form, status);
    if (reply.err) return reply.err;
    return DecodeAnswer(reply.value.body, answer);
}

// Posts `form` and answers the JSON object of the answer; another JSON value
// gives "Can't convert a response to JSON".
Result<nlohmann::json::object_t> FormPostEx(Client& client, const std::string& url,
                                            const Form& form, int* status = nullptr);

// Posts the file and the form as multipart/form-data (BuildUpload); the answer
// is not read as JSON.
Error HTTPUploadPostEx(Client& client, const std::string& url, const Form& form,
                       const std::string& fileField, const std::string& filePath,
                       int* status = nullptr);

// The same, decoding the JSON answer into `answer`.
template <class T>
Error HTTPUploadPostEx(Client& client, const std::string& url, const Form& form,
                       const std::string& fileField, const std::string& filePath, T& answer,
                       int* status = nullptr) {
    auto reply = detail::uploadPost(client, url, form, fileField, filePath, status);
    if (reply.err) return reply.err;
    return DecodeAnswer(reply.value.body, answer);
}

// Collects written bytes in memory, for example an encoded JSON document that
// then travels as a form value.
struct ByteWriter {
    std::string Buf;

    // Appends `bytes`; answers their count and never fails.
    Result<std::size_t> Write(std::string_view bytes);
};

ByteWriter NewByteWriter();

}  // namespace vesk::http
