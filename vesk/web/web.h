#pragma once
// The JSON web-service framework: one plain-HTTP service whose every request,
// whatever its path, goes to one route callback with a request-and-answer
// object (`Param`) and the browser's cookie session (`Session`).
//
// Connections wait for their requests in one event loop, costing no task;
// each request that has come runs on a worker of a bounded pool, so a slow
// route holds up only its own connection. Two requests of one browser may reach the
// route at the same time with the same `CustomSession`: the application guards
// that object itself.

#include <chrono>
#include <ctime>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/base/clock.h"
#include "vesk/base/error.h"
#include "vesk/base/fd.h"

namespace vesk::web {

// The application's per-session object, released once when its session is dropped.
class CustomSession {
public:
    virtual ~CustomSession() = default;
    virtual void Release() = 0;
    // Whether a request has stored something in it. A session made for a
    // request without a live cookie joins the table, and its cookie goes out,
    // only then: a client that keeps no cookie costs nothing between its
    // requests. An object that cannot tell is always kept.
    virtual bool Stored() const { return true; }
};

// One browser session, kept by the cookie "vesksessionID".
struct Session {
    std::string SessionID;  // lower-case text of a random version 4 UUID
    // Creation or the latest request that carried the cookie; guarded by the
    // session table's lock.
    Clock::time_point LastAccessed;
    std::shared_ptr<web::CustomSession> CustomSession;  // null without a factory
};

// Form values: field name to its values in arrival order.
using Values = std::map<std::string, std::vector<std::string>>;

// One uploaded file part, streamed as it arrives into an unlinked temporary
// file (gone from the disk once closed), never held in memory.
class Upload {
public:
    Upload(std::string fileName, std::string contentType);
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    const std::string& FileName() const { return fileName_; }
    const std::string& ContentType() const { return contentType_; }
    std::uint64_t Size() const { return size_; }

    // Makes its file in `folder`.
    Error Open(const std::string& folder);
    Error Append(std::string_view bytes);

    // The whole content.
    Result<std::string> ReadAll() const;

private:
    std::string fileName_;
    std::string contentType_;
    UniqueFd fd_;
    std::uint64_t size_ = 0;
};

// The HTTP request as the routes see it.
struct Request {
    std::string Method;
    std::string Path;        // percent-decoded, without the query
    std::string RawQuery;    // the URL's query as sent, without "?"
    std::string RemoteAddr;  // "host:port", "[host]:port" for IPv6
    std::vector<std::pair<std::string, std::string>> Headers;
    // POST only: the body's values (URL-encoded or the multipart fields), then
    // the URL query's.
    Values Form;
    bool Multipart = false;  // a POST whose multipart body was read
    std::multimap<std::string, std::shared_ptr<Upload>> Files;

    // The first value of a header (name compared without case), or "".
    std::string Header(std::string_view name) const;
};

// One piece of a streamed answer body: literal bytes, or `length` bytes of the
// streamed file from `offset`.
struct StreamPiece {
    std::string bytes;
    bool fromFile = false;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    std::uint64_t size() const { return fromFile ? length : bytes.size(); }
};

// The answer being built: status, headers and body. Header changes after the
// status or the first body bytes are written are ignored, as on the wire.
class Writer {
public:
    void SetHeader(const std::string& name, const std::string& value);
    void AddHeader(const std::string& name, const std::string& value);
    std::string Header(std::string_view name) const;
    void WriteHeader(int status);  // the first status written stays
    void Write(std::string_view bytes);

    // The body read from the open file `file` while it is sent, piece by
    // piece, in place of any written bytes: an answer's memory stays flat
    // whatever the file's size. A HEAD request sends none of it.
    void Stream(std::shared_ptr<UniqueFd> file, std::vector<StreamPiece> pieces);

    int Status() const { return status_ == 0 ? 200 : status_; }
    const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
    const std::string& Body() const { return body_; }
    const std::shared_ptr<UniqueFd>& StreamFile() const { return streamFile_; }
    const std::vector<StreamPiece>& StreamPieces() const { return streamPieces_; }

private:
    int status_ = 0;
    bool committed_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::shared_ptr<UniqueFd> streamFile_;  // null: the body is body_
    std::vector<StreamPiece> streamPieces_;
};

// One request and its answer; every answering operation returns true so a
// route can end with it.
class Param {
public:
    Param() = default;
    explicit Param(web::Request request) : Request(std::move(request)) {}

    web::Writer Writer;
    web::Request Request;
    nlohmann::json Ret = nlohmann::json::object();  // the JSON answer: "result", "message", "error", ...

    bool SendDoc();
    bool SendJSON(std::string_view text);
    bool SendFile(const std::string& path);  // nothing written when the file cannot be read
    bool SendData(std::string_view bytes);
    bool SendError(int status, std::string_view text);  // body: text " - " reason phrase
    bool Success();
    // A non-empty message is logged as a warning at the route's position.
    bool Fail(std::string_view message, std::source_location where = std::source_location::current());
    bool FailCode(int code, std::string_view message,
                  std::source_location where = std::source_location::current());
    // Answers `message` as Fail does but logs `logged` in its place: a log line
    // may name what the answer must not tell (the user, the caller's address).
    bool FailLogged(std::string_view message, std::string_view logged,
                    std::source_location where = std::source_location::current());

    std::string GetParam(std::string_view key) const;
    std::string GetParamDefault(std::string_view key, std::string_view defaultValue) const;
    std::int64_t GetParamInt64(std::string_view key) const;
    std::int64_t GetParamInt(std::string_view key) const;
    std::int32_t GetParamInt32(std::string_view key) const;
    std::uint32_t GetParamUint32(std::string_view key) const;
    std::uint64_t GetParamUint64(std::string_view key) const;
    bool GetParamBool(std::string_view key) const;
    bool GetParamBoolDefault(std::string_view key, bool defaultValue) const;
    Result<std::string> GetParamFile(std::string_view key) const;

    // The multipart body of a route that takes files waits until the route,
    // its guard passed, reads it here: file parts into temporary files, field
    // values into the form before the query's. False when the body cannot be
    // taken whole, the refusal answered ("FILE_TOO_BIG": 413 past the route's
    // limit, 400 for a broken body); true at once when no body waits.
    bool ReadUploads();
    // Set by the service to read the waiting body: 0 when it was read whole,
    // else the refusal's status.
    std::function<int()> WaitingUploads;

private:
    // The key's values visible to the getters (none when absent).
    std::vector<std::string> values(std::string_view key) const;
};

// The route callback: URL path, the request's Param, its Session.
using DocHandler = std::function<void(const std::string& path, Param& param, Session& session)>;
// Makes the CustomSession of a session being created; runs under the session
// table's lock, so it must not call into the table.
using NewCustomSession = std::function<std::shared_ptr<CustomSession>()>;

// The live sessions, keyed by ID, and the sweeper that drops idle ones.
class SessionTable {
public:
    static constexpr int sessionTimeout = 60;  // minutes of idleness a session survives
    // Minutes a session whose cookie never came back survives: a client that
    // keeps no cookie makes a session at every request.
    static constexpr int unreturnedTimeout = 5;
    static constexpr std::chrono::seconds sweepPeriod{60};

    explicit SessionTable(NewCustomSession factory = nullptr);
    ~SessionTable();  // stops the sweeper
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    void SetFactory(NewCustomSession factory);

    // The live session `id` names, its LastAccessed set to now; or, for no
    // id or an unknown one, a new session that is not in the table yet
    // (`created`): the request ends with KeepIfStored.
    struct Opened {
        std::shared_ptr<Session> session;
        bool created = false;
    };
    Opened Open(const std::string* id);

    // A session Open made: into the table when its CustomSession has stored
    // something (true), else released at once, never kept (false).
    bool KeepIfStored(const std::shared_ptr<Session>& session);

    // One round of the sweeper: sessions idle more than `sessionTimeout`
    // minutes leave the table under the lock; their Release runs after it,
    // each failure logged and never passed on.
    void Sweep();

    // Starts the sweeper task (once; later calls do nothing).
    void StartSweeper();

    std::shared_ptr<Session> Find(const std::string& id);
    std::size_t Size();

private:
    struct Entry {
        std::shared_ptr<Session> session;
        bool returned = false;  // a request has carried its cookie
    };
    std::mutex sessionSync;  // guards sessions, factory_ and every LastAccessed
    std::map<std::string, Entry> sessions;
    NewCustomSession factory_;
    std::jthread sweeper_;
};

// How the route of a path takes a multipart body.
struct UploadRule {
    bool files = false;       // it takes files: the body waits for Param::ReadUploads
    std::uint64_t limit = 0;  // the most body bytes it takes
    std::string folder;       // where its file parts are streamed
    // It takes no body: one sent is refused (413) unread, before the route.
    bool noBody = false;
};
using UploadRules = std::function<UploadRule(const std::string& path)>;

// Limits of the service; the defaults sit far above what an honest client
// needs. A request head past its limits is answered 431 and its connection
// closed; connections past the cap are closed at once, unserved.
struct ServiceOptions {
    // Open connections; beyond them new ones are closed at once. A waiting
    // connection costs a descriptor and the bytes it sent, no task.
    int maxConnections = 16384;
    // Open connections from one client address; beyond them its new ones are
    // closed at once, so one address never holds every slot. An office behind
    // one address: a browser keeps up to six connections to a host, so this
    // is some hundred and seventy browsers within the same keep-alive time.
    int maxPerAddress = 1024;
    // Workers serving requests that have come; more wait for a free one.
    int maxWorkers = 64;
    // Bytes of requests held while they come in (heads, and form bodies),
    // all connections together; past it the largest holders are closed.
    std::size_t maxHeldBytes = 64 << 20;
    // The most body bytes of a form (URL-encoded, or multipart fields) a
    // route takes besides its files; forms are held in memory. A larger one
    // is answered 413 unread.
    std::uint64_t maxFormBytes = 1 << 20;
    int keepAliveRequests = 1000;  // requests one connection carries before it closes
    int listenBacklog = 0;         // connects waiting to be accepted; 0: the system's largest
    std::size_t maxHeaderCount = 256;    // header lines of one request
    std::size_t maxHeaderBytes = 65536;  // request line and headers of one request
    std::chrono::milliseconds readTimeout{5000};       // each wait for request bytes; a whole request head
    // A body must begin within `bodyTimeout` of its head and then keep up
    // `minBodyRate` bytes a second on average: by `bodyTimeout` + bytes so
    // far / rate after the head it must have come whole, or its connection
    // closes. Counted on the replaceable clock.
    std::chrono::milliseconds bodyTimeout{10000};
    std::uint64_t minBodyRate = 16384;
    std::chrono::milliseconds writeTimeout{5000};      // each wait for the client to take answer bytes
    std::chrono::milliseconds keepAliveTimeout{5000};  // idle wait for the next request
    // Which routes take files, and which no body; without rules none takes
    // files and all take forms. A route that takes no files reads a multipart
    // body of fields up to the form limit, and answers a larger one, or one
    // with a file, 413 without reading it.
    UploadRules uploads;
    // Told by NewWeb after each try to bind its port: the error (none when the
    // port is bound) and the port bound, so that its starter learns whether
    // and where the interface answers.
    std::function<void(const Error& err, int port)> bound;
};

// The HTTP service of one port over a session table.
class Service {
public:
    using Options = ServiceOptions;

    Service(SessionTable& sessions, DocHandler docHandler, Options options = {});
    ~Service();  // stops serving and waits for running requests
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds all interfaces at `port` (0: a free one), or only the address
    // `host` names (such as "127.0.0.1").
    Error Bind(int port, const char* host = nullptr);
    int Port() const;
    // The address bound: "::" (IPv6 and IPv4) or "0.0.0.0" where the host has no
    // IPv6, or the host Bind was given.
    const char* Address() const;
    // Serves until Stop or a listener failure (the error).
    Error Serve();
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Runs the service at `servicePort` for the life of the process: serving
// errors are logged as critical and end it; an unexpected failure is logged
// with its stack as critical and the service starts again. Callers start it
// as a task of its own.
void NewWeb(int servicePort, DocHandler docHandler, NewCustomSession newCustomSession,
            Service::Options options = {});

// Runs `task` once the answer of the request being served on this thread has
// been sent (or its connection dropped without one); outside a served request,
// at once. For work that must not overtake the answer, such as ending the
// process.
void AfterAnswer(std::function<void()> task);

// The type of `content` from at most its first 512 bytes, by the WHATWG MIME
// sniffing rules ("application/octet-stream" when nothing matches).
std::string DetectContentType(std::string_view content);

// The standard answer of a static file: `file` (open for reading, `size`
// bytes, modified at `modified`) streamed from its descriptor. The type is
// the Content-Type already set, else sniffed from the first 512 bytes; the
// answer carries Last-Modified and Accept-Ranges, honours If-Unmodified-Since
// (412), If-Modified-Since (304), Range (206, several ranges as
// multipart/byteranges, 416 when none can be served) and If-Range, and sends
// no body to HEAD.
bool ServeContent(Param& param, std::shared_ptr<UniqueFd> file, std::uint64_t size, std::time_t modified);

// The standard reason phrase of an HTTP status ("" for an unknown one).
std::string StatusText(int status);

// URL-encoded form values; malformed pairs are skipped.
Values ParseQuery(std::string_view query);

}  // namespace vesk::web
