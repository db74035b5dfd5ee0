#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: update
short_description: Update the firmware of a station's game-controller receivers
version_added: "1.0.0"
description:
  - Runs the station's C(vantrel-update) with C(--json --yes) on a firmware
    file already on the station, and reads its summary.
  - In check mode it runs C(--dry-run) instead, which probes every receiver
    and touches none; C(changed) then says whether an update would write one.
  - C(changed) is true only when some receiver was written (switched to its
    boot loader or further). A receiver that already runs the file's version
    is C(ok).
  - The station fails, with the run's code and message, when the run ended
    before any receiver (a file whose digest is not I(sha256), no receiver...)
    or when a receiver failed; a receiver left in its boot loader is never
    C(ok).
options:
  src:
    description: The firmware file (C(.dat)) on the station.
    type: path
    required: true
  sha256:
    description:
      - The SHA-256 the file must have, as C(vantrel-update info) shows it.
        A file whose digest differs is refused before any receiver is
        touched.
    type: str
  ports:
    description:
      - The ports of the receivers to update, as C(vantrel-update list) shows
        them. One of them missing touches none.
    type: list
    elements: str
  all:
    description:
      - Every receiver present that the file is built for. Receivers of
        another product, and those already up to date, are left alone.
      - Without I(ports) or I(all), the one receiver present.
    type: bool
    default: false
  allow_older:
    description: Write a version older than a receiver's.
    type: bool
    default: false
  allow_reinstall:
    description: Write the version a receiver already runs.
    type: bool
    default: false
  wait:
    description: Seconds to wait for each receiver, and for its return.
    type: int
    default: 30
  executable:
    description: The program to run.
    type: path
    default: vantrel-update
notes:
  - Two engines cannot write one receiver at once; the station's update lock
    refuses the second, whose receiver then fails with code C(busy).
  - The same arguments drive C(vantrel-update.exe) on Windows stations.
seealso:
  - module: vantrel.firmware.receiver_facts
author:
  - Vantrel Update developers
'''

EXAMPLES = r'''
- name: Update every receiver of the station, the file pinned
  vantrel.firmware.update:
    src: /var/tmp/receiver-2.15.dat
    sha256: "{{ firmware_sha256 }}"
    all: true
  register: firmware

- name: Two receivers by their ports
  vantrel.firmware.update:
    src: /var/tmp/receiver-2.15.dat
    ports: [usb-0000:00:14.0-1, usb-0000:00:14.0-2]
'''

RETURN = r'''
receivers:
  description: Each receiver of the run.
  returned: always
  type: list
  elements: dict
  contains:
    port:
      description: Its port.
      type: str
    before:
      description: The version it ran when found; null in its boot loader.
      type: str
    after:
      description: The version it came back with; null when not written.
      type: str
    code:
      description: How its update ended (updated, up-to-date, would-update, busy...).
      type: str
    result:
      description: succeeded, failed, skipped, stopped or not_back.
      type: str
    written:
      description: It was written, or switched to its boot loader.
      type: bool
    failed:
      description: It counts as a failure of the station.
      type: bool
    left_in_boot_loader:
      description: It waits in its boot loader for the update to be run again.
      type: bool
    reason:
      description: Why it ended so, in the station's language.
      type: str
summary:
  description: The run's summary line as the program wrote it.
  returned: always
  type: dict
rc:
  description: The program's exit status.
  returned: always
  type: int
'''

import json

from ansible.module_utils.basic import AnsibleModule

# The stages a receiver reaches only once it was told to switch.
PROBE_STAGES = ('searching', 'ready')


def receiver_of(line, allow_reinstall):
    """One receiver's entry of the result, from its summary object."""
    written = line.get('stage') not in PROBE_STAGES
    code = line.get('code')
    # A receiver that already runs the file's version is where it should
    # be: the version rules refused the same version, nothing was touched.
    already = code == 'same' and not allow_reinstall and not written
    failed = line.get('result') in ('failed', 'stopped', 'not_back') and not already
    # Found in its boot loader and not written (a dry run, a refusal), it is
    # still there: never ok.
    in_boot_loader = bool(line.get('left_in_boot_loader')) or (
        line.get('mode') == 'boot' and code != 'updated' and not written)
    if in_boot_loader:
        failed = True
    return {
        'port': line.get('port'),
        'before': line.get('firmware_before'),
        'after': line.get('firmware_after'),
        'code': code,
        'result': line.get('result'),
        'written': written,
        'failed': failed,
        'left_in_boot_loader': in_boot_loader,
        'reason': line.get('reason'),
    }


def command_of(params, check_mode):
    cmd = [params['executable'], '--json', '--yes', '--wait', str(params['wait'])]
    if check_mode:
        cmd.append('--dry-run')
    if params['sha256']:
        cmd += ['--sha256', params['sha256']]
    if params['all']:
        cmd.append('--all')
    for port in params['ports'] or []:
        cmd += ['--port', port]
    if params['allow_older']:
        cmd.append('--allow-older')
    if params['allow_reinstall']:
        cmd.append('--allow-reinstall')
    # "--" keeps a file named like an option a file.
    cmd += ['--', 'update', params['src']]
    return cmd


def summary_of(stdout):
    """The last line of the run, its summary; None when there is none."""
    for text in reversed(stdout.splitlines()):
        text = text.strip()
        if not text:
            continue
        try:
            doc = json.loads(text)
        except ValueError:
            return None
        return doc if isinstance(doc, dict) and doc.get('event') == 'summary' else None
    return None


def main():
    module = AnsibleModule(
        argument_spec=dict(
            src=dict(type='path', required=True),
            sha256=dict(type='str', no_log=False),
            ports=dict(type='list', elements='str'),
            all=dict(type='bool', default=False),
            allow_older=dict(type='bool', default=False),
            allow_reinstall=dict(type='bool', default=False),
            wait=dict(type='int', default=30),
            executable=dict(type='path', default='vantrel-update'),
        ),
        mutually_exclusive=[('all', 'ports')],
        supports_check_mode=True,
    )
    params = module.params
    if params['wait'] < 1 or params['wait'] > 86400:
        module.fail_json(msg='wait takes a number of seconds from 1 to 86400')
    cmd = command_of(params, module.check_mode)
    rc, stdout, stderr = module.run_command(cmd, environ_update={'LC_ALL': 'C.UTF-8'})
    summary = summary_of(stdout)
    if summary is None:
        module.fail_json(msg='vantrel-update wrote no summary', rc=rc, cmd=cmd,
                         stdout=stdout, stderr=stderr, receivers=[], summary={})
    receivers = [receiver_of(r, params['allow_reinstall']) for r in summary.get('receivers', [])]
    if module.check_mode:
        changed = any(r['code'] == 'would-update' for r in receivers)
    else:
        changed = any(r['written'] for r in receivers)
    result = dict(changed=changed, receivers=receivers, summary=summary, rc=rc, cmd=cmd,
                  stderr=stderr)
    if summary.get('code') != 'done':
        module.fail_json(msg='%s: %s' % (summary.get('code'), summary.get('reason')), **result)
    failed = [r for r in receivers if r['failed']]
    if failed:
        module.fail_json(
            msg='%s: %s' % (failed[0]['code'],
                            '; '.join('%s: %s' % (r['port'], r['reason']) for r in failed)),
            **result)
    # The program's status is not the station's: a receiver already up to
    # date named by its port ends the program with 1, and is ok here.
    module.exit_json(failed=False, **result)


if __name__ == '__main__':
    main()
