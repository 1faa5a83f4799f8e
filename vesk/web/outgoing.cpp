/*
 * Sends an answer over a socket without waiting: first the bytes in memory, then the streamed
 * pieces, taken from memory or from a file. sendSome builds each send from the current position
 * and advance moves that position by what the socket took, so a later call resumes exactly there.
 * The file's state is recorded when streaming is set up and compared after each read from it.
 */
#include "vesk/web/outgoing.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vesk::web {

namespace {

// Sent bytes kept for their buffer when it is no larger than this: a small
// buffer serves the next answer, a large one goes.
constexpr std::size_t kKeptBuffer = 65536;

}  // namespace

// Once everything earlier is sent, the new string is taken over instead of copied; otherwise it
// goes behind the unsent bytes.
void Outgoing::append(std::string&& bytes) {
    if (bytes.empty()) return;
    if (pos_ == bytes_.size()) {
        bytes_ = std::move(bytes);
        pos_ = 0;
    } else {
        bytes_.append(bytes);
    }
}

void Outgoing::stream(std::shared_ptr<UniqueFd> file, std::vector<StreamPiece> pieces) {
    file_ = std::move(file);
    pieces_ = std::move(pieces);
    piece_ = 0;
    within_ = 0;
    // Without this first fstat there is nothing to compare with, and changed() then answers true,
    // which stops file pieces from being sent.
    known_ = file_ && ::fstat(file_->get(), &begun_) == 0;
}

void Outgoing::clear() {
    bytes_.clear();
    pos_ = 0;
    file_.reset();
    pieces_.clear();
    piece_ = 0;
    within_ = 0;
}

bool Outgoing::changed() const {
    struct stat now {};
    if (!known_ || ::fstat(file_->get(), &now) != 0) return true;
    return now.st_size != begun_.st_size || now.st_mtim.tv_sec != begun_.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != begun_.st_mtim.tv_nsec;
}

void Outgoing::advance(std::size_t n) {
    // The bytes in memory are used up first and the rest counts towards the current piece: with
    // 100 left in memory and n = 250, pos_ moves by 100 and within_ by 150.
    const std::size_t head = std::min(n, bytes_.size() - pos_);
    pos_ += head;
    within_ += n - head;
    sent_ += n;
    if (pos_ == bytes_.size() && pos_ > 0) {
        if (bytes_.capacity() > kKeptBuffer) {
            std::string().swap(bytes_);
        } else {
            bytes_.clear();
        }
        pos_ = 0;
    }
}

Outgoing::Sent Outgoing::sendSome(int sock, std::string& scratch, std::size_t budget) {
    std::size_t sentNow = 0;
    for (;;) {
        // A loop, not a single step, so that empty pieces are passed over as well.
        while (file_ && piece_ < pieces_.size() && within_ >= pieces_[piece_].size()) {
            ++piece_;
            within_ = 0;
        }
        if (file_ && piece_ == pieces_.size()) {
            file_.reset();
            pieces_.clear();
            piece_ = 0;
        }
        const std::size_t head = bytes_.size() - pos_;
        if (head == 0 && !file_) return Sent::all;
        // The budget is checked between sends, so one send may exceed it: with a budget of 1, a
        // 200-byte head is still offered whole.
        if (sentNow >= budget) return Sent::blocked;
        iovec iov[2];
        int parts = 0;
        if (head > 0) iov[parts++] = {bytes_.data() + pos_, head};
        // A short head shares its send with the start of the body; a head of kChunk or more goes
        // alone.
        if (file_ && head < kChunk) {
            const StreamPiece& p = pieces_[piece_];
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(p.size() - within_, kChunk));
            if (!p.fromFile) {
                iov[parts++] = {const_cast<char*>(p.bytes.data()) + within_, want};
            } else {
                if (scratch.size() < kChunk) scratch.resize(kChunk);
                ssize_t n;
                do {
                    // The read comes before changed(), so a write landing between the two is still
                    // noticed.
                    n = ::pread(file_->get(), scratch.data(), want, static_cast<off_t>(p.offset + within_));
                } while (n < 0 && errno == EINTR);
                // A file that shrank, changed or failed to read cuts the
                // answer short: the client sees fewer bytes than announced,
                // never wrong ones.
                if (n <= 0 || changed()) return Sent::failed;
                iov[parts++] = {scratch.data(), static_cast<std::size_t>(n)};
            }
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(parts);
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE; MSG_DONTWAIT keeps
        // the call from waiting even on a blocking socket.
        const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::blocked;
            return Sent::failed;
        }
        std::size_t offered = 0;
        for (int i = 0; i < parts; ++i) offered += iov[i].iov_len;
        advance(static_cast<std::size_t>(n));
        sentNow += static_cast<std::size_t>(n);
        // A short send means the socket takes no more for now, so another try is left for later.
        if (static_cast<std::size_t>(n) < offered) return Sent::blocked;
    }
}

}  // namespace vesk::web
