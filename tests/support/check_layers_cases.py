#!/usr/bin/env python3
"""The layer check on small trees: each case plants one include and expects
the check to pass, or to fail naming the file and line."""
import pathlib
import subprocess
import sys
import tempfile

CASES = [
    # (file, include line, expected complaint or None)
    ("tallyslip/image/renderer.cpp", '#include "tallyslip/system/log.hpp"', None),
    ("tallyslip/image/renderer.cpp", '#include "tallyslip/image/png_io.hpp"', None),
    ("tallyslip/startup.cpp", '#include "tallyslip/printer/print.hpp"', None),
    ("signin/authenticator.cpp", '#include "tallyslip/system/opener.hpp"', None),
    ("gui/live/websocket_dialog.cpp", '#include "signin/authenticator.hpp"', None),
    ("tallyslip/image/renderer.cpp", '#include "tallyslip/startup.hpp"',
     'tallyslip/image/renderer.cpp:2: includes "tallyslip/startup.hpp" from a higher layer (the jobs above image)'),
    ("tallyslip/system/log.cpp", '#include "tallyslip/order/value.hpp"',
     'tallyslip/system/log.cpp:2: includes "tallyslip/order/value.hpp" from a higher layer (order above system)'),
    ("tallyslip/order/value.hpp", '#include "tallyslip/printer/print.hpp"',
     'tallyslip/order/value.hpp:2: includes "tallyslip/printer/print.hpp" from a higher layer (printer above order)'),
    ("tallyslip/queue/order_queue.cpp", '#include "tallyslip/system/user_folders.hpp"', None),
    ("tallyslip/printer/print.cpp", '#include "tallyslip/queue/order_queue.hpp"',
     'tallyslip/printer/print.cpp:2: includes "tallyslip/queue/order_queue.hpp" from a higher layer (queue above printer)'),
    ("tallyslip/queue/order_queue.cpp", '#include "tallyslip/receipt_blocks.hpp"',
     'tallyslip/queue/order_queue.cpp:2: includes "tallyslip/receipt_blocks.hpp" from a higher layer (the jobs above queue)'),
    ("tallyslip/printer/print.cpp", "#include <QString>",
     "tallyslip/printer/print.cpp:2: includes the Qt header <QString>: tallyslip/ builds without Qt"),
    ("tallyslip/batch_printing.cpp", '#include "signin/authenticator.hpp"',
     'tallyslip/batch_printing.cpp:2: includes "signin/authenticator.hpp": tallyslip/ never links the sign-in library'),
    ("cli/cli_app.cpp", '#include "signin/oauth_client.hpp"',
     'cli/cli_app.cpp:2: includes "signin/oauth_client.hpp": cli/ never links the sign-in library'),
    ("gui/main_window/app.cpp", '#include "gui/printing/desktop_printing.hpp"', None),
    ("gui/live/websocket_dialog.cpp", '#include "gui/common/dialogs.hpp"', None),
    ("gui/main.cpp", '#include "gui/program/gui_program.hpp"', None),
    ("gui/live/websocket_dialog.cpp", '#include "gui/main_window/app.hpp"',
     'gui/live/websocket_dialog.cpp:2: includes "gui/main_window/app.hpp": gui/live/ may include only lower feature '
     'folders'),
    ("gui/orders/orders_window.cpp", '#include "gui/live/websocket_dialog.hpp"',
     'gui/orders/orders_window.cpp:2: includes "gui/live/websocket_dialog.hpp": gui/orders/ may include only lower '
     'feature folders'),
    ("gui/common/dialogs.cpp", '#include "gui/printing/desktop_printing.hpp"',
     'gui/common/dialogs.cpp:2: includes "gui/printing/desktop_printing.hpp": gui/common/ may include only lower '
     'feature folders'),
    ("gui/widgets/thing.cpp", '#include "gui/common/dialogs.hpp"',
     'gui/widgets/thing.cpp:2: is in gui/widgets/, which is no feature folder of the layer check'),
    ("tallyslip/system/log.cpp", '#include "gui/main_window/app.hpp"',
     'tallyslip/system/log.cpp:2: includes "gui/main_window/app.hpp": the core serves the programs, not the other way round'),
]


def main() -> int:
    check = sys.argv[1]
    failures = 0
    for file, line, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            path = pathlib.Path(root, file)
            path.parent.mkdir(parents=True)
            path.write_text("// a file\n" + line + "\n")
            run = subprocess.run([sys.executable, check, root], capture_output=True, text=True)
            complaints = [l for l in run.stderr.splitlines() if not l.startswith("check-layers:")]
            ok = (run.returncode == 0 and not complaints) if expected is None else \
                 (run.returncode == 1 and complaints == [expected])
            if not ok:
                failures += 1
                print(f"FAIL {file}: {line}\n  expected: {expected}\n  status {run.returncode}, said: {complaints}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
