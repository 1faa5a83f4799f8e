#pragma once
// Test support of this folder: drive an edition transaction as the connection
// handler does, on a thread of its own under the test clock, stepping the
// clock over the pause after a wrong passcode; read a PNG back; and compare it
// with the QR code of a text.

#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/server.h"
#include "testing/serverTr.h"
#include "vesk/base/clock.h"
#include "vornserver/core/common.h"
#include "vornserver/protection/passcode.h"
#include "vornserver/protection/provisioning.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protection/wendalSettings.h"

namespace vorn::wendaltest {

inline const std::string sessionKey = "0123456789abcdef";

template <class T>
struct outcome {
    std::unique_ptr<T> tr = std::make_unique<T>();  // with its response fields filled
    bool paused = false;                            // waited the 2 seconds of a wrong passcode
};

// Runs a fresh object of the type for `code` as the connection handler does,
// `values` encoded as its request, under `clock`. A pause of the
// transaction is checked to last exactly two seconds of the clock.
template <class T>
outcome<T> run(vesk::TestClock& clock, session& s, const std::string& code,
               std::initializer_list<vtest::reqValue> values) {
    outcome<T> out;
    const long callsBefore = clock.sleepCalls();
    auto done = std::async(std::launch::async, [&] {
        EXPECT_TRUE(vtest::runTr(*out.tr, s, code, values));
        vtest::replyFrame(*out.tr);
    });
    // Either it ends, or it waits on the clock.
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (clock.sleepers() > 0 && clock.sleepCalls() > callsBefore) {
            clock.advance(std::chrono::milliseconds(1999));
            EXPECT_EQ(clock.sleepers(), 1);
            clock.advance(std::chrono::milliseconds(1));
            out.paused = true;
            break;
        }
    }
    done.get();
    return out;
}

struct grayImage {
    unsigned width = 0, height = 0;
    std::string pixels;  // one byte per pixel, rows top down
};

inline grayImage readPng(const std::string& bytes) {
    grayImage img;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        ADD_FAILURE() << "not a PNG: " << image.message;
        return img;
    }
    image.format = PNG_FORMAT_GRAY;
    img.width = image.width;
    img.height = image.height;
    img.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, img.pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << "PNG does not decode: " << image.message;
        png_image_free(&image);
        return {};
    }
    return img;
}

// Whether the image shows, module by module (sampled at each module's
// centre), the QR code of `text` at level M with its quiet zone.
inline ::testing::AssertionResult showsQrCode(const grayImage& img, const std::string& text) {
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return ::testing::AssertionFailure() << "the text does not encode";
    const int w = code->width;
    const int n = w + 2 * qrQuietZone;
    int wrong = 0;
    for (int my = -qrQuietZone; my < w + qrQuietZone; ++my) {
        for (int mx = -qrQuietZone; mx < w + qrQuietZone; ++mx) {
            const bool dark = mx >= 0 && my >= 0 && mx < w && my < w && (code->data[my * w + mx] & 1) != 0;
            const int px = ((mx + qrQuietZone) * 2 + 1) * static_cast<int>(img.width) / (2 * n);
            const int py = ((my + qrQuietZone) * 2 + 1) * static_cast<int>(img.height) / (2 * n);
            const unsigned char v = static_cast<unsigned char>(img.pixels[py * img.width + px]);
            if ((v < 128) != dark) ++wrong;
        }
    }
    QRcode_free(code);
    if (wrong) return ::testing::AssertionFailure() << wrong << " modules differ";
    return ::testing::AssertionSuccess();
}

// The server fixture with an empty settings store, the edition's switches
// as a case sets them (restored afterwards), an open passcode gate, the test
// clock one second into a passcode step, and a logged-in session.
class wendalFixture : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        if (!common.props) common.props = vesk::props::New(common.db);
        common.props->Reset();
        savedMode_ = common.VornServerInfo.ServerInfo.KelmWendalMode;
        savedTotp_ = common.VornServerInfo.KelmWendal.TOTPEnabled;
        savedWorm_ = common.VornServerInfo.KelmWendal.NativeWORM;
        passcodes().reset();
        s.userID = "kim7";
        s.securityKey = sessionKey;
    }
    void TearDown() override {
        common.VornServerInfo.ServerInfo.KelmWendalMode = savedMode_;
        common.VornServerInfo.KelmWendal.TOTPEnabled = savedTotp_;
        common.VornServerInfo.KelmWendal.NativeWORM = savedWorm_;
        passcodes().reset();
    }

    // The settings as the database holds them.
    std::string stored(const std::string& name) {
        common.props->Reload();
        return common.props->StringEx(name, "<missing>");
    }
    void store(const std::string& name, const std::string& value) {
        common.props->Reload();
        common.props->SetString(name, value).Flush();
    }
    // Registers `base32` as the passcode secret in its stored (wrapped) form.
    void storeSecret(const std::string& base32) { store(wendalKeys::totpKey, protectTotpSecret(base32).value); }
    // The passcode of the clock's time shifted by `offset` seconds.
    std::string passcodeAt(const std::string& base32, int64_t offset = 0) {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
        return totpCode(decodeTotpSecret(base32).value, now + offset).value;
    }

    template <class T>
    outcome<T> run(session& on, const std::string& code, std::initializer_list<vtest::reqValue> values = {}) {
        return wendaltest::run<T>(*clock, on, code, values);
    }

    std::shared_ptr<vesk::TestClock> clock =
        std::make_shared<vesk::TestClock>(vesk::Clock::time_point(std::chrono::seconds(1699999981)));
    vesk::ScopedClock useClock{clock};
    session s;
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

private:
    bool savedMode_ = false, savedTotp_ = false, savedWorm_ = false;
};

}  // namespace vorn::wendaltest
