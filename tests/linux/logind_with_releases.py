'''The stand-in logind of python3-dbusmock, whose call log also tells when
an inhibitor is let go: logind sees that as the end of the descriptor it
handed out, which the stand-in would otherwise drop without a word.'''

import os
import time

import dbus
from gi.repository import GLib

# Everything else as Debian's stand-in has it: load(), the bus name, the
# other methods.
from dbusmock.templates.logind import *  # noqa: F401,F403 pylint: disable=wildcard-import
from dbusmock.templates.logind import MAIN_IFACE


@dbus.service.method(MAIN_IFACE, in_signature='ssss', out_signature='h')
def Inhibit(self, what, who, why, mode):
    held, handed = os.pipe()

    def released(fd, _condition):
        os.close(fd)
        self.call_log.append((int(time.time()), 'InhibitorReleased',
                              [what, who, why, mode]))
        return False

    # Before any call that arrives with it: a release is logged ahead of
    # the calls its program made after it.
    GLib.unix_fd_add_full(GLib.PRIORITY_HIGH, held, GLib.IO_HUP, released)
    GLib.idle_add(os.close, handed)
    return handed
