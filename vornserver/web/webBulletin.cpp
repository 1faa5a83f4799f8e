// The notice board routes: paging through the notices a browser's user may
// see, reading a notice's attachments, writing, changing, withdrawing and
// removing notices, and attaching and removing their PDFs. The dispatcher has
// passed loginCheck before any of these runs.
//
// An attachment's source is a path on the server's disk that the browser
// names: it takes the wire's access decision for the browser's user like
// every other such path. A source he may not read is missing; one the
// conversion would remove, and the PDF it would write, must be his to write;
// an attachment's file he removes must be his to remove. Only a notice's
// writer changes it or its attachments; a super login changes any.

#include <fmt/printf.h>

#include <mutex>
#include <string>

#include "vesk/util/strutils.h"
#include "vornserver/bulletin/bulletin.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/web/webDocs.h"
#include "vornserver/web/webFiles.h"

namespace vorn {

namespace {

namespace bb = bulletin;

// Answers the failure with its code and the route's text, the cause filled in.
void failWith(vesk::web::Param& param, const bb::BulletinError& err, const std::string& message) {
    param.FailCode(err.Code, message);
}

// The answer of a page route.
void sendPage(vesk::web::Param& param, const bb::PageResult& page, bool withMore) {
    if (page.err) {
        failWith(param, *page.err, fmt::sprintf("Can't inquiry bulletinboard: %s", page.err->Cause));
        return;
    }
    nlohmann::json records = nlohmann::json::array();
    for (const bb::Record& r : page.records) records.push_back(bb::toJSON(r));
    if (withMore) param.Ret["has_more"] = page.hasMore;
    param.Ret["records"] = std::move(records);
    param.Success();
}

// The refusal of a change to the notice `id` by the session's user when
// another user wrote it; none for a super login.
bb::MaybeError writerRefusal(const webSession& ws, int64_t id) {
    const webSessionState s = ws.state();
    if (s.superLogined) return std::nullopt;
    return bb::CheckWriter(common.db, id, s.userID);
}

}  // namespace

void webDoc::inquiryBulletinboard(vesk::web::Param& param, webSession& ws) {
    const int64_t count = param.GetParamInt64("count");
    const bool activeOnly = param.GetParamBool("active_only");
    const std::string userID = ws.state().userID;
    std::lock_guard lock(ws.bulletinSync);
    sendPage(param, bb::InquiryStart(common.db, ws.bulletinSession, userID, count, activeOnly), true);
}

void webDoc::inquiryBulletinboardNext(vesk::web::Param& param, webSession& ws) {
    std::lock_guard lock(ws.bulletinSync);
    sendPage(param, bb::InquiryNext(common.db, ws.bulletinSession), true);
}

void webDoc::inquiryBulletinboardPrev(vesk::web::Param& param, webSession& ws) {
    std::lock_guard lock(ws.bulletinSync);
    sendPage(param, bb::InquiryPrev(common.db, ws.bulletinSession), false);
}

void webDoc::getBulletinboardFiles(vesk::web::Param& param, webSession&) {
    const bb::AttachmentsResult got = bb::GetAttachedFiles(common.db, param.GetParamInt64("id"));
    if (got.err) return failWith(param, *got.err, fmt::sprintf("Can't get bulletinboard files. %s", got.err->Cause));
    nlohmann::json files = nlohmann::json::array();
    for (const bb::Attachment& a : got.files) files.push_back(bb::toJSON(a));
    param.Ret["files"] = std::move(files);
    param.Success();
}

void webDoc::newRecordBulletinboard(vesk::web::Param& param, webSession& ws) {
    const std::string title = param.GetParam("title");
    const bb::NewRecordResult got =
        bb::NewRecord(common.db, ws.state().userID, param.GetParamInt64("public_type"),
                      param.GetParamInt64("expire_type"), title, param.GetParam("expire_at"),
                      param.GetParam("context"), param.GetParam("target"));
    if (got.err) return failWith(param, *got.err, fmt::sprintf("Can't add a new record. %s", got.err->Cause));
    infolog.Printf("The new bulltinboard record(%d) has neen registered. The title is '%s'", got.bulletinID,
                   vesk::strutils::LogCut(title));
    param.Ret["id"] = got.bulletinID;
    param.Success();
}

void webDoc::modifyRecordBulletinboard(vesk::web::Param& param, webSession& ws) {
    const int64_t id = param.GetParamInt64("id");
    const std::string title = param.GetParam("title");
    bb::MaybeError err = writerRefusal(ws, id);
    if (!err) {
        err = bb::ModifyRecord(common.db, ws.state().userID, id, param.GetParamInt64("public_type"),
                               param.GetParamInt64("expire_type"), title, param.GetParam("expire_at"),
                               param.GetParam("context"), param.GetParam("target"));
    }
    if (err) return failWith(param, *err, fmt::sprintf("Can't modify the record of bulletinboard. %s", err->Cause));
    infolog.Printf("The bulletinboard record(%d) has been updated. The title is '%s'", id,
                   vesk::strutils::LogCut(title));
    param.Success();
}

void webDoc::removeRecordBulletinboard(vesk::web::Param& param, webSession& ws) {
    const int64_t id = param.GetParamInt64("id");
    const bool autoRemove = param.GetParamBoolDefault("auto_remove", false);
    bb::MaybeError err = writerRefusal(ws, id);
    if (!err) err = bb::RemoveRecord(common.db, id, autoRemove);
    if (err) return failWith(param, *err, fmt::sprintf("Can't remove the record of bulletinboard. %s", err->Cause));
    if (autoRemove) {
        infolog.Printf("The bulletinboard record(%d) has been auto-removed.", id);
    } else {
        infolog.Printf("The bulletinboard record(%d) has been removed with all its attaced files", id);
    }
    param.Success();
}

void webDoc::examAttachFileBulletinboard(vesk::web::Param& param, webSession& ws) {
    const std::string path = param.GetParam("path");
    // Of a place the user may not read nothing is told: it is free, as a
    // missing one is.
    if (const webJudged judged = webJudge(ws, path, pathUse::read); judged.path && !judged.admitted()) {
        param.Ret["resolved_path"] = *judged.path;
        return (void)param.Success();
    }
    const bb::PathResult got = bb::ExamAttachFile(common.db, webPathUser(ws), path);
    if (got.err) {
        return failWith(param, *got.err,
                        fmt::sprintf("Can't examinate the attach file name for the source path '%s'  which won't be "
                                     "comflict with the PDF file. %s",
                                     vesk::strutils::LogCut(path), got.err->Cause));
    }
    param.Ret["resolved_path"] = got.path;
    param.Success();
}

void webDoc::attachFileBulletinboard(vesk::web::Param& param, webSession& ws) {
    const int64_t id = param.GetParamInt64("id");
    if (const bb::MaybeError refused = writerRefusal(ws, id)) {
        return failWith(param, *refused, fmt::sprintf("Can't attach a file for bulletinboard. %s", refused->Cause));
    }
    const bb::AttachResult got =
        bb::AttachFile(common.db, webPathUser(ws), id, param.GetParam("name"), param.GetParam("path"));
    if (got.err) {
        return failWith(param, *got.err, fmt::sprintf("Can't attach a file for bulletinboard. %s", got.err->Cause));
    }
    infolog.Printf("The new file '%s' has been attached to the bulletinboard record %d.", got.pdfPath, id);
    param.Ret["file_id"] = got.fileID;
    param.Success();
}

void webDoc::removeAttachedFileBulletinboard(vesk::web::Param& param, webSession& ws) {
    const int64_t id = param.GetParamInt64("id");
    bb::PathResult got{.err = writerRefusal(ws, id)};
    if (!got.err) got = bb::RemoveAttachedFile(common.db, webPathUser(ws), id, param.GetParamInt64("file_id"));
    if (got.err) {
        return failWith(param, *got.err,
                        fmt::sprintf("Can't remove an attached file of bulletinboard. %s", got.err->Cause));
    }
    infolog.Printf("Attached file '%s' of the bulletinboard record %d has been removed", got.path, id);
    param.Success();
}

void webDoc::removeAllAttachedFileBulletinboard(vesk::web::Param& param, webSession& ws) {
    const int64_t id = param.GetParamInt64("id");
    bb::MaybeError err = writerRefusal(ws, id);
    if (!err) err = bb::RemoveAllAttachedFile(common.db, webPathUser(ws), id);
    if (err) {
        return failWith(param, *err,
                        fmt::sprintf("Can't remove all attached files of bulletinboard %d. %s", id, err->Cause));
    }
    infolog.Printf("All attached file of the bulletinboard record %d has been removed", id);
    param.Success();
}

}  // namespace vorn
