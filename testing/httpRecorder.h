#pragma once
// A loopback HTTP peer that records every request (method, path, content
// type, headers, form fields, JSON body) and answers a chosen status, holds
// requests without answering, or stops listening so connections are refused:
// the stand-in for the notification target, the push server and the mobile
// push service.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vtest {

struct HttpRequest {
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
    // Fields of a url-encoded body, in the order they came.
    std::vector<std::pair<std::string, std::string>> form;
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

// Decodes an "application/x-www-form-urlencoded" text ("+" is a blank).
std::vector<std::pair<std::string, std::string>> decodeForm(const std::string& text);

}  // namespace vtest
