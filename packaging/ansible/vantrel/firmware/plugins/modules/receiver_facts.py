#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: receiver_facts
short_description: List a station's game-controller receivers as facts
version_added: "1.0.0"
description:
  - Runs the station's C(vantrel-update list --json) and sets the fact
    C(vantrel_receivers) to its receivers, each with its C(port), C(node),
    C(mode), C(status), C(product_code) and C(firmware_version_text).
  - Touches no receiver; runs in check mode as in a normal run.
options:
  port:
    description: Only the receiver on this port.
    type: str
  executable:
    description: The program to run.
    type: path
    default: vantrel-update
seealso:
  - module: vantrel.firmware.update
author:
  - Vantrel Update developers
'''

EXAMPLES = r'''
- name: The receivers of each station
  vantrel.firmware.receiver_facts:

- name: Those that do not run 2.15
  ansible.builtin.debug:
    msg: "{{ vantrel_receivers | rejectattr('firmware_version_text', 'equalto', '2.15') | map(attribute='port') }}"
'''

RETURN = r'''
ansible_facts:
  description: The facts set.
  returned: always
  type: dict
  contains:
    vantrel_receivers:
      description: The receivers present, as C(list --json) gives them.
      type: list
      elements: dict
'''

import json

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(
        argument_spec=dict(
            port=dict(type='str'),
            executable=dict(type='path', default='vantrel-update'),
        ),
        supports_check_mode=True,
    )
    cmd = [module.params['executable'], '--json']
    if module.params['port']:
        cmd += ['--port', module.params['port']]
    cmd += ['list']
    rc, stdout, stderr = module.run_command(cmd, environ_update={'LC_ALL': 'C.UTF-8'})
    try:
        doc = json.loads(stdout)
        receivers = doc['receivers']
    except (ValueError, KeyError, TypeError):
        module.fail_json(msg='vantrel-update list wrote no JSON document', rc=rc, cmd=cmd,
                         stdout=stdout, stderr=stderr)
    # A station where receivers are present but none could be opened: the
    # list says so, and so does the program's status.
    if rc != 0 and receivers:
        module.fail_json(msg=stderr.strip() or 'vantrel-update list failed', rc=rc, cmd=cmd,
                         ansible_facts=dict(vantrel_receivers=receivers))
    module.exit_json(changed=False, ansible_facts=dict(vantrel_receivers=receivers), rc=rc)


if __name__ == '__main__':
    main()
