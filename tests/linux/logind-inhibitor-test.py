#!/usr/bin/python3
'''The inhibitor of sleep and shutdown against a stand-in logind on a
private system bus (python3-dbusmock): taken before the erase, let go at
the write's end, whether it succeeded or was stopped, never taken for a run
that erases nothing; where there is no logind the update goes on and the
trace says so. The order comes from the stand-in's call log: besides the
program's calls to it, the test logs there each step the program's JSON
lines tell, as it reads them.

   logind-inhibitor-test.py <vantrel-update> <make_dat> [<qt-inhibitor-probe>]
'''

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import dbus
import dbusmock

PROGRAM, MAKE_DAT = sys.argv[1], sys.argv[2]
QT_PROBE = sys.argv[3] if len(sys.argv) > 3 else None
TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'logind_with_releases.py')
TEST_IFACE = 'org.vantrel.Test'
WHY = "Updating the receiver's firmware"


class LogindInhibitorTest(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.work = tempfile.TemporaryDirectory()
        cls.dat = os.path.join(cls.work.name, 'big.dat')
        cls.old = os.path.join(cls.work.name, 'old.dat')
        subprocess.run([MAKE_DAT, cls.dat, '0xD7', '0x600A', '0x4000', '0x8000'], check=True)
        subprocess.run([MAKE_DAT, cls.old, '0xD2', '0x600A', '0x4000', '0x1400'], check=True)

    def setUp(self):
        self.server, self.server_obj = self.spawn_server_template(
            TEMPLATE, {}, stdout=subprocess.DEVNULL, system_bus=True)
        self.mock = dbus.Interface(self.server_obj, dbusmock.MOCK_IFACE)
        self.mock.AddMethod(TEST_IFACE, 'Step', 's', '', '')
        self.steps = dbus.Interface(self.server_obj, TEST_IFACE)
        self.env = dict(os.environ, LANG='C.UTF-8')
        for name in ('LANGUAGE', 'LC_ALL', 'LC_MESSAGES', 'VANTREL_LOCK_DIR'):
            self.env.pop(name, None)

    def tearDown(self):
        self.server.terminate()
        self.server.wait()

    def run_update(self, dat, *extra, stop_at=None):
        '''The update through the program, each new step it tells logged
        in the stand-in's call log as it is read; `stop_at`: SIGTERM once
        the write is that many per cent done.'''
        proc = subprocess.Popen([PROGRAM, '--sim', '-y', '--json', *extra, 'update', dat],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env, text=True)
        last = None
        for line in proc.stdout:
            event = json.loads(line)
            if event['event'] in ('step', 'progress'):
                step = event['stage']
                if step == 'writing' and stop_at is not None and event['percent'] >= stop_at:
                    proc.send_signal(signal.SIGTERM)
                    stop_at = None
            elif event['event'] == 'result':
                step = 'result ' + event['code']
            else:
                continue
            if step != last:
                self.steps.Step(step)
                last = step
        err = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
        return proc.wait(), err

    def calls(self):
        '''The stand-in's log: ('Step', the step) and ('Inhibit', ...) and
        ('InhibitorReleased', ...) in the order they came.'''
        return [(str(name), [str(a) for a in args]) for _, name, args in self.mock.GetCalls()
                if str(name) in ('Step', 'Inhibit', 'InhibitorReleased')]

    def assert_held_around(self, calls, last_step_held, first_step_after, who):
        names = [c if n == 'Step' else n for n, (c, *_) in
                 ((n, a or ['']) for n, a in calls)]
        self.assertEqual(names.count('Inhibit'), 1, calls)
        self.assertEqual(names.count('InhibitorReleased'), 1, calls)
        taken, released = names.index('Inhibit'), names.index('InhibitorReleased')
        self.assertEqual(calls[taken][1], ['sleep:shutdown', who, WHY, 'block'])
        # Taken before the receiver's zone is even asked for, so before the
        # erase; let go once the write has ended, before what follows it.
        self.assertLess(taken, names.index('zone_query'), calls)
        self.assertLess(taken, released, calls)
        self.assertIn(last_step_held, names[taken:], calls)
        self.assertLess(released, names.index(first_step_after), calls)

    def test_held_from_the_erase_to_the_end_of_a_write_that_succeeds(self):
        status, err = self.run_update(self.dat)
        self.assertEqual(status, 0, err)
        self.assert_held_around(self.calls(), 'restarting', 'returning', 'vantrel-update')

    def test_let_go_when_the_write_is_stopped(self):
        status, err = self.run_update(self.dat, stop_at=20)
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        self.assert_held_around(self.calls(), 'writing', 'result stopped', 'vantrel-update')

    def test_never_taken_for_a_run_that_erases_nothing(self):
        status, err = self.run_update(self.old)
        self.assertEqual(status, 1, err)
        self.assertEqual([n for n, _ in self.calls() if n != 'Step'], [])

    def test_without_logind_the_update_goes_on_and_the_trace_says_so(self):
        self.server.terminate()
        self.server.wait()
        for address in (os.environ['DBUS_SYSTEM_BUS_ADDRESS'],
                        'unix:path=' + os.path.join(self.work.name, 'no-bus')):
            env = dict(self.env, DBUS_SYSTEM_BUS_ADDRESS=address)
            proc = subprocess.run([PROGRAM, '--sim', '-y', '--trace', 'update', self.dat],
                                  capture_output=True, env=env, text=True, check=False)
            self.assertEqual(proc.returncode, 0, proc.stderr[-500:])
            said = [line for line in proc.stderr.splitlines() if 'inhibitor' in line]
            self.assertEqual(len(said), 1, said)
            self.assertRegex(said[0], r'^no inhibitor of sleep and shutdown \(.+\): the update '
                                      r'goes on without it$')
        # Started again for tearDown.
        self.setUp()

    @unittest.skipUnless(QT_PROBE, 'no Qt probe given')
    def test_the_dialogs_own_through_qt(self):
        proc = subprocess.Popen([QT_PROBE], stdout=subprocess.PIPE, stdin=subprocess.PIPE,
                                env=self.env, text=True)
        # The probe says each step it has done; it holds until told to go on.
        for expected in ('held', 'released'):
            line = proc.stdout.readline().strip()
            self.assertEqual(line, expected)
            self.steps.Step(line)
            proc.stdin.write('\n')
            proc.stdin.flush()
        self.assertEqual(proc.wait(), 0)
        proc.stdout.close()
        proc.stdin.close()
        calls = self.calls()
        names = [a[0] if n == 'Step' else n for n, a in calls]
        self.assertEqual(names, ['Inhibit', 'held', 'InhibitorReleased', 'released'], calls)
        self.assertEqual(calls[0][1], ['sleep:shutdown', 'vantrel-update-gui', WHY, 'block'])


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
