#pragma once

// An order's row (tallyslip::QueuedOrder) as a Qt metatype, so that queued
// signals and QVariant carry it: the printing's word that an order changed
// crosses from the worker's thread to the Orders window's model this way.
// Every header of the program that names it in a signal includes this one.

#include <QMetaType>

#include "tallyslip/queue/order_queue.hpp"

Q_DECLARE_METATYPE(tallyslip::QueuedOrder)
