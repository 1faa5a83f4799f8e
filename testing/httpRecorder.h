#pragma once
// A loopback HTTP peer that records every request (method, path, content
// type, headers, form fields, uploaded files, JSON body) and answers a chosen
// status (for every path, or per path), sets a cookie, holds requests without
// answering, or stops listening so connections are refused: the stand-in for
// the notification target, the push server, the mobile push service and the
// journaling server.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vtest {

// A file part of a multipart form.
struct HttpFile {
    std::string field;
    std::string fileName;
    std::string contentType;
    std::string content;
};

struct HttpRequest {
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
    // Fields of a url-encoded body, in the order they came, or the parts
    // without a file name of a multipart body, by name.
    std::vector<std::pair<std::string, std::string>> form;
    std::vector<HttpFile> files;  // the file parts of a multipart body, by field name
    nlohmann::json json;  // the body read as JSON; discarded when it is none

    // The names of the form fields, sorted.
    std::vector<std::string> fieldNames() const;
    // The first value of a form field, empty when absent.
    std::string field(const std::string& name) const;
};

class HttpRecorder {
public:
    HttpRecorder();  // answers 200 with "{}" until told otherwise
    ~HttpRecorder();
    HttpRecorder(const HttpRecorder&) = delete;
    HttpRecorder& operator=(const HttpRecorder&) = delete;

    int port() const;
    std::string url() const;  // "http://127.0.0.1:<port>"

    // The answer to later requests.
    void answer(int status, std::string body = "{}", std::string contentType = "application/json");
    // The answer to later requests for `path`, before the one of answer().
    void answerPath(const std::string& path, int status, std::string body = "{}",
                    std::string contentType = "application/json");
    // Later answers set the cookie `nameValue` ("name=value", path "/").
    void setCookie(std::string nameValue);
    // Later requests are recorded and then held unanswered until release() or
    // the recorder's end.
    void hang();
    void release();
    // Stops listening: later connections are refused.
    void refuse();

    std::vector<HttpRequest> requests() const;
    // Waits (real time, at most `limit`) until `n` requests have come.
    bool waitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Answers the held requests when it goes, so that a test that ends early
// while its recorder hangs never waits out the held posts' time limits.
struct HttpReleaseAtEnd {
    HttpRecorder& recorder;
    ~HttpReleaseAtEnd() { recorder.release(); }
};

// Decodes an "application/x-www-form-urlencoded" text ("+" is a blank).
std::vector<std::pair<std::string, std::string>> decodeForm(const std::string& text);

}  // namespace vtest
