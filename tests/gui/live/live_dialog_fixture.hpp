#pragma once

// What the live-order dialog tests share: a TLS relay CA made for the run
// (and a second CA that the dialog does not trust), the virtual printer, the
// sign-in answered by calling the sign-in callback as the listener would,
// and the log read back.

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/main_window/app.hpp"
#include "gui/printing/receipt_render.hpp"
#include "gui/live/root_ca.hpp"
#include "gui/live/relay_connection.hpp"
#include "gui/live/sign_in_thread.hpp"
#include "gui/live/signed_in_identity.hpp"
#include "gui/live/websocket_dialog.hpp"
#include "order/order_test_util.hpp"
#include "support/gui_test_env.hpp"
#include "support/log_tail.hpp"
#include "support/qt_wait.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay.hpp"
#include "tallyslip/system/config.hpp"
#include "tallyslip/image/png_io.hpp"
#include "printer/test_printing_support.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
using gui::WebsocketDialog;

namespace {

// The relay's "chat" message carrying `order`.
std::string chat(const Value& order) {
    Object message;
    message.set("type", Value("chat"));
    message.set("data", Value(to_json(order)));
    return to_json(Value(std::move(message)));
}

// The example order, told apart by its customer's name.
Value numbered_order(int i) { return with(example_order(), "/customer/name", Value("손님 " + std::to_string(i))); }

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

// The printing texts in `messages`, and those of orders `first` to `last`.
std::vector<std::string> printing_lines(const std::vector<std::string>& messages) {
    std::vector<std::string> printing;
    for (const auto& m : messages)
        if (m.rfind("Printing order ", 0) == 0) printing.push_back(m);
    return printing;
}
std::vector<std::string> printing_lines(int first, int last) {
    std::vector<std::string> printing;
    for (int i = first; i <= last; ++i) printing.push_back(gui::printing_text(i));
    return printing;
}

// The lines of `lines` from the first equal to `first`, `count` of them.
std::vector<std::string> slice(const std::vector<std::string>& lines, const std::string& first, std::size_t count) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == first) {
            return std::vector<std::string>(lines.begin() + static_cast<long>(i),
                                            lines.begin() + static_cast<long>(std::min(lines.size(), i + count)));
        }
    }
    return {};
}

}  // namespace

// Compares two lists of log lines and shows both when they differ.
#define COMPARE_LINES(actual, expected)                                                        \
    do {                                                                                       \
        const std::vector<std::string> a_ = (actual), e_ = (expected);                         \
        QVERIFY2(a_ == e_, ("\nactual:\n" + joined(a_) + "expected:\n" + joined(e_)).c_str()); \
    } while (false)

class LiveDialogFixture {
protected:
    std::unique_ptr<TempDir> tls_dir_;
    std::unique_ptr<TestCa> ca_, other_ca_;
    std::filesystem::path ca_file_;
    IssuedCert relay_id_, other_relay_id_;
    std::unique_ptr<VirtualPrinterProcess> printer_;
    int pages_ = 0;
    std::atomic<int> sign_ins_{0};
    std::mutex sign_in_mutex_;
    gui::SignInResult last_sign_in_;

    // The callback that the latest sign-in was started with.
    gui::SignInResult last_sign_in() {
        std::lock_guard lock(sign_in_mutex_);
        return last_sign_in_;
    }
    std::unique_ptr<gui::App> app_;

    LogTail tail() const { return LogTail(gui_test_env().log_file().string(), "tallyslip.gui"); }

    // Pages the virtual printer has cut so far; keeps its output drained.
    int pages() {
        for (const auto& line : printer_->available_lines()) pages_ += line.rfind("page-", 0) == 0;
        return pages_;
    }

    // A new dialog over the main window, connected to `relay`, once the relay
    // has its auth request from it as its client number `client`. The
    // identity must be set beforehand.
    WebsocketDialog* live_dialog(TestRelay& relay, int client) {
        set_config_value("websocket", "url", relay.url());
        auto* dialog = new WebsocketDialog(app_.get());
        dialog->connect();
        if (!wait_until([&] { return relay.client_count() > client && relay.client(client).received.size() == 1; })) {
            return nullptr;
        }
        return dialog;
    }

    void sign_in(WebsocketDialog& dialog, const std::string& user, const std::string& email) {
        QCOMPARE(on_other_thread([&] { dialog.login_callback(user, email); }), std::string());
    }

    // Closes `dialog` and waits until its connection's close line is logged.
    void close_and_wait(WebsocketDialog* dialog, const LogTail& log) {
        const int closed_before = static_cast<int>(log.messages().size());
        QPointer<WebsocketDialog> gone(dialog);
        dialog->close();
        QVERIFY(wait_until([&] {
            const auto m = log.messages();
            for (std::size_t i = static_cast<std::size_t>(closed_before); i < m.size(); ++i)
                if (m[i].rfind("### closed ### ", 0) == 0) return !gone;
            return false;
        }));
    }

    void set_up_once() {
        tls_dir_ = std::make_unique<TempDir>("relay-tls");
        ca_ = std::make_unique<TestCa>("TallySlip test CA");
        other_ca_ = std::make_unique<TestCa>("TallySlip other test CA");
        ca_file_ = tls_dir_->path() / "ca.pem";
        ca_->write_cert(ca_file_);
        relay_id_ = ca_->issue(tls_dir_->path(), "relay");
        other_relay_id_ = other_ca_->issue(tls_dir_->path(), "other-relay");
        // The relay's certificate is checked against the test CA alone.
        gui::testing_hooks::set_root_ca_path(ca_file_.string());
        gui::testing_hooks::set_sign_in([this](gui::SignInResult callback) {
            std::lock_guard lock(sign_in_mutex_);
            last_sign_in_ = std::move(callback);
            ++sign_ins_;
        });
        gui::testing_hooks::set_sign_in_poll_interval(std::chrono::milliseconds(20));
        printer_ = std::make_unique<VirtualPrinterProcess>();
        gui_test_env().set_printer(printer_->address());
    }

    void set_up() {
        gui::clear_signed_in_identity();
        app_ = std::make_unique<gui::App>(1106);
    }

    // The relay client after `after` that has sent its auth request, once
    // there is one; -1 when none comes.
    int next_authenticated_client(const TestRelay& relay, int after) {
        int found = -1;
        wait_until([&] {
            for (int i = relay.client_count() - 1; i > after; --i) {
                if (!relay.client(i).received.empty()) found = i;
            }
            return found >= 0;
        });
        return found;
    }

    void tear_down() {
        app_.reset();
        gui_test_env().set_printer(printer_->address());
        gui::testing_hooks::set_backoff_scale(1.0);
        gui::testing_hooks::set_keep_alive_timing(std::chrono::seconds(1), std::chrono::seconds(10));
        set_config_value("websocket", "ping_seconds", "");
    }
};
