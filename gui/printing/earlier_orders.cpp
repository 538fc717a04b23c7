/*
 * Asks the operator about orders that an ended program left unprinted, and has the worker adopt
 * them on a yes. Both entry points end in offer(), which opens the queue through the shared
 * worker, counts the orders and shows the question. The count last refused and a flag for an open
 * question decide whether a later report asks again.
 */
#include "gui/printing/earlier_orders.hpp"

#include <exception>
#include <string>
#include <vector>

#include "gui/common/dialogs.hpp"
#include "gui/common/gui_logger.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "gui/common/qt_text.hpp"
#include "tallyslip/queue/order_queue.hpp"
#include "tallyslip/system/log.hpp"

namespace tallyslip::gui {

void EarlierOrdersOffer::at_start() { offer(true); }

void EarlierOrdersOffer::while_running(int earlier) {
    // A report that arrives while the question is still open is dropped, so questions never stack
    // up.
    if (asking_) return;
    if (earlier <= left_waiting_) {
        // As many or fewer than were left waiting: another program took some.
        left_waiting_ = earlier;
        // With 3 left waiting, a report of 2 lowers the mark to 2 without asking; a later report
        // of 3 is above it and asks again.
        return;
    }
    offer(false);
}

void EarlierOrdersOffer::offer(bool at_start) {
    try {
        PrintingWorker& worker = printing_.worker();
        if (at_start) {
            // Told at start only, so that later offers don't repeat the same recovery message.
            if (const std::optional<std::string>& recovery = worker.queue().recovery()) {
                gui_logger().error(*recovery);
                dialogs().error(parent_, QStringLiteral("Orders"), to_qtext(*recovery));
            }
        }
        const std::size_t earlier = worker.queue().earlier_unprinted().size();
        if (earlier == 0) return;
        const std::string question = std::to_string(earlier) +
                                     (earlier == 1 ? " order received earlier has" : " orders received earlier have") +
                                     " not been printed. Print them now?";
        gui_logger().info(question);
        asking_ = true;
        const bool yes = dialogs().ask_yes_no(parent_, QStringLiteral("Orders"), to_qtext(question));
        asking_ = false;
        if (!yes) {
            left_waiting_ = static_cast<int>(earlier);
            gui_logger().info("Earlier orders left waiting");
            return;
        }
        // The worker's own count is logged, since another program may have taken some while the
        // question was open.
        const int adopted = worker.adopt_earlier();
        left_waiting_ = 0;
        gui_logger().info("Printing " + std::to_string(adopted) + " earlier orders");
    } catch (...) {
        // Without this reset, a failure during the question would silence while_running() for
        // good.
        asking_ = false;
        const std::exception_ptr failure = std::current_exception();
        gui_logger().error(failure_message(failure), failure);
        dialogs().error(parent_, QStringLiteral("Error"), to_qtext(failure_message(failure)));
    }
}

}  // namespace tallyslip::gui
