#!/usr/bin/env python3
"""The Ansible collection against the real program, on this host.

Two stations, each a local connection of its own whose vantrel-update is the
built program on a simulated receiver (a wrapper with its --sim options).
Each play's record (the json callback: every task's result per station) is
read back: what changed, what each receiver's code was, which station
failed and with what message, and that a run which must touch nothing sent
no switch (the probe's stages alone). Then ansible-doc renders both modules
the manual's playbook passes Ansible's syntax check, and ansible-galaxy builds
the collection.

    ansible_test.py <vantrel-update> <collection-dir> <make_dat>
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM, COLLECTION, MAKE_DAT = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]


class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='vu-ansible.')
        root = os.path.join(cls.work, 'collections', 'ansible_collections', 'vantrel')
        os.makedirs(root)
        shutil.copytree(COLLECTION, os.path.join(root, 'firmware'))
        cls.dat = os.path.join(cls.work, 'receiver-2.15.dat')
        subprocess.run([MAKE_DAT, cls.dat, '0xD7', '0x600A', '0x4000', '0x2000'], check=True)
        with open(cls.dat, 'rb') as f:
            cls.sha256 = hashlib.sha256(f.read()).hexdigest()
        cls.env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=os.path.join(cls.work, 'collections'),
                       ANSIBLE_LOCAL_TEMP=cls.work,
                       ANSIBLE_REMOTE_TEMP=cls.work, ANSIBLE_NOCOLOR='1',
                       ANSIBLE_HOST_KEY_CHECKING='0', ANSIBLE_RETRY_FILES_ENABLED='0')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def station(self, name, sim_options):
        """A station's program: the built one on its own simulated receiver."""
        path = os.path.join(self.work, 'vantrel-update-' + name)
        with open(path, 'w') as f:
            f.write('#!/bin/sh\nexec %s --sim %s "$@"\n' % (PROGRAM, ' '.join(sim_options)))
        os.chmod(path, 0o755)
        return path

    def play(self, stations, task_args, check=False):
        """Runs one play over `stations` (name -> sim options); returns each
        station's result of the update task as the play registered it."""
        inventory = os.path.join(self.work, 'inventory.json')
        hosts = {name: {'ansible_connection': 'local',
                        'ansible_python_interpreter': sys.executable,
                        'program': self.station(name, options)}
                 for name, options in stations.items()}
        with open(inventory, 'w') as f:
            json.dump({'all': {'hosts': hosts}}, f)
        args = dict(task_args, executable='{{ program }}')
        playbook = os.path.join(self.work, 'play.json')
        records = os.path.join(self.work, 'records')
        shutil.rmtree(records, ignore_errors=True)
        os.makedirs(records)
        with open(playbook, 'w') as f:
            json.dump([{'hosts': 'all', 'gather_facts': False, 'tasks': [
                {'name': 'update', 'vantrel.firmware.update': args, 'register': 'firmware',
                 'ignore_errors': True},
                # Each station's result as the engine saw it, kept in check mode too.
                {'ansible.builtin.copy': {'content': '{{ firmware | to_json }}',
                                          'dest': records + '/{{ inventory_hostname }}.json'},
                 'check_mode': False}]}], f)
        cmd = ['ansible-playbook', '-i', inventory, playbook] + (['--check'] if check else [])
        run = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        results = {}
        for name in stations:
            with open(os.path.join(records, name + '.json')) as f:
                results[name] = json.load(f)
        return results

    def codes(self, result):
        return [r['code'] for r in result['receivers']]

    def test_runs_of_a_fleet(self):
        both = {'one': [], 'two': []}
        cases = [
            # name, stations, args, check, per station: (failed, changed, codes)
            ('first run writes every receiver', both,
             {'src': self.dat, 'sha256': self.sha256}, False,
             {'one': (False, True, ['updated']), 'two': (False, True, ['updated'])}),
            ('a second run finds them up to date', {'one': ['--sim-version', '0xD7'],
                                                     'two': ['--sim-version', '0xD7']},
             {'src': self.dat, 'all': True}, False,
             {'one': (False, False, ['up-to-date']), 'two': (False, False, ['up-to-date'])}),
            ('the same version named by port is no failure', {'one': ['--sim-version', '0xD7']},
             {'src': self.dat, 'ports': ['sim']}, False,
             {'one': (False, False, ['same'])}),
            ('check mode says what it would do', both, {'src': self.dat, 'all': True}, True,
             {'one': (False, True, ['would-update']), 'two': (False, True, ['would-update'])}),
            ('a wrong digest fails every station', both,
             {'src': self.dat, 'sha256': 'a' * 64}, False,
             {'one': (True, False, []), 'two': (True, False, [])}),
            ('a receiver that comes back wrong fails its station alone',
             {'one': [], 'two': ['--sim-next-version', '0xD6']}, {'src': self.dat}, False,
             {'one': (False, True, ['updated']), 'two': (True, True, ['wrong-version'])}),
            # Its wait for the return is short: the other station is done long before.
            ('a receiver that never returns fails its station alone',
             {'one': [], 'two': ['--sim-never-back']}, {'src': self.dat, 'wait': 3}, False,
             {'one': (False, True, ['updated']), 'two': (True, True, ['not-back'])}),
            ('one left in its boot loader is never ok', {'one': ['--sim-boot']},
             {'src': self.dat, 'allow_older': True}, True,
             {'one': (True, True, ['would-update'])}),
        ]
        for name, stations, args, check, want in cases:
            with self.subTest(name):
                results = self.play(stations, args, check)
                for station, (failed, changed, codes) in want.items():
                    got = results[station]
                    self.assertEqual(bool(got.get('failed')), failed, got)
                    self.assertEqual(got['changed'], changed, got)
                    self.assertEqual(self.codes(got), codes, got)
                    self.assertEqual(got['summary']['firmware_file_sha256'], self.sha256, got)
                    self.assertEqual(got['summary']['dry_run'], check, got)
                    # What must touch nothing never went past the probe.
                    if check or not changed:
                        for r in got['receivers']:
                            self.assertFalse(r['written'], got)
                    for r in got['receivers']:
                        if r['code'] == 'updated':
                            self.assertEqual((r['before'], r['after']), ('2.10', '2.15'), got)
                if name.startswith('a receiver that never returns'):
                    gone = results['two']
                    self.assertTrue(gone['msg'].startswith('not-back: sim: written; '), gone)
                    self.assertEqual((gone['rc'], gone['summary']['exit_status']), (3, 3), gone)
                    self.assertEqual(gone['receivers'][0]['after'], None, gone)
                    self.assertFalse(gone['receivers'][0]['left_in_boot_loader'], gone)
                if name.startswith('a wrong digest'):
                    for got in results.values():
                        self.assertTrue(got['msg'].startswith('digest-mismatch: '), got)
                        self.assertIn('a' * 64, got['msg'])
                        self.assertIn(self.sha256, got['msg'])

    def test_facts_list_the_receivers(self):
        inventory = os.path.join(self.work, 'facts-inventory.json')
        with open(inventory, 'w') as f:
            json.dump({'all': {'hosts': {'one': {
                'ansible_connection': 'local', 'ansible_python_interpreter': sys.executable,
                'program': self.station('facts', ['--sim-version', '0xD7'])}}}}, f)
        playbook = os.path.join(self.work, 'facts.json')
        with open(playbook, 'w') as f:
            json.dump([{'hosts': 'all', 'gather_facts': False, 'tasks': [
                {'vantrel.firmware.receiver_facts': {'executable': '{{ program }}'},
                 'register': 'listed'},
                {'ansible.builtin.copy': {
                    'content': '{{ {"facts": vantrel_receivers, "changed": listed.changed}'
                               ' | to_json }}',
                    'dest': self.work + '/facts.json'}}]}], f)
        run = subprocess.run(['ansible-playbook', '-i', inventory, playbook], env=self.env,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(os.path.join(self.work, 'facts.json')) as f:
            got = json.load(f)
        self.assertEqual([(r['port'], r['firmware_version_text']) for r in got['facts']],
                         [('sim', '2.15')], got)
        self.assertFalse(got['changed'])

    def test_documentation_and_build(self):
        for module in ('vantrel.firmware.update', 'vantrel.firmware.receiver_facts'):
            run = subprocess.run(['ansible-doc', module], env=self.env, capture_output=True,
                                 text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn(module.upper(), run.stdout)
            self.assertIn('EXAMPLES', run.stdout)
            self.assertIn('RETURN VALUES', run.stdout)
        # The manual's playbook is one Ansible reads, with the modules it names.
        fleet = os.path.join(COLLECTION, '..', '..', '..', '..', 'docs', 'fleet.md')
        with open(fleet) as f:
            page = f.read()
        playbook = page.split('```yaml\n', 1)[1].split('```', 1)[0]
        self.assertIn('vantrel.firmware.update', playbook)
        self.assertIn('max_fail_percentage', playbook)
        path = os.path.join(self.work, 'fleet.yml')
        with open(path, 'w') as f:
            f.write(playbook)
        run = subprocess.run(['ansible-playbook', '--syntax-check', '-i', 'stations,', path],
                             env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        out = os.path.join(self.work, 'built')
        run = subprocess.run(['ansible-galaxy', 'collection', 'build', COLLECTION,
                              '--output-path', out], env=self.env, capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(os.listdir(out), ['vantrel-firmware-1.0.0.tar.gz'])


if __name__ == '__main__':
    unittest.main()
