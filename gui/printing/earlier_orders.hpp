#pragma once

// Orders received earlier and never printed, left in the queue by a
// program that has ended (closed, crashed, killed): the operator is asked
// over the main window "N orders received earlier have not been printed.
// Print them now?". Yes has them printed in the order received, with their
// numbers; No leaves them waiting. Orders held by another running program
// are left alone.

class QWidget;

namespace tallyslip::gui {

class DesktopPrinting;

class EarlierOrdersOffer {
public:
    EarlierOrdersOffer(DesktopPrinting& printing, QWidget* parent) : printing_(printing), parent_(parent) {}

    // At start. A queue that cannot be opened, or was found damaged, is
    // logged and shown.
    void at_start();
    // While the program runs, when the worker finds `earlier` such orders
    // (PrintingStatus::earlier): asked as at start, unless the operator left
    // as many or more waiting already.
    void while_running(int earlier);

private:
    void offer(bool at_start);

    DesktopPrinting& printing_;
    QWidget* parent_;
    int left_waiting_ = 0;  // the earlier orders the operator last said No to
    bool asking_ = false;
};

}  // namespace tallyslip::gui
