"""What the JSON tests of the command line share: the schema's validators,
the failures said as they come, the firmware files they write."""
import json
import os
import sys

import jsonschema


class Checks:
    def __init__(self, schema_path):
        with open(schema_path, encoding="utf-8") as f:
            self.schema = json.load(f)
        jsonschema.Draft7Validator.check_schema(self.schema)
        self.validator = jsonschema.Draft7Validator(self.schema)
        # The documents of list and info, each against its definition.
        self.documents = {
            kind: jsonschema.Draft7Validator({"$ref": f"#/definitions/{kind}_document",
                                              "definitions": self.schema["definitions"]})
            for kind in ("list", "info")
        }
        self.failures = []

    def fail(self, text):
        self.failures.append(text)
        print("FAIL: " + text, file=sys.stderr)

    def validate(self, name, line, against=None):
        try:
            doc = json.loads(line)
        except ValueError as e:
            self.fail(f"{name}: not JSON ({e}): {line!r}")
            return None
        for error in (against or self.validator).iter_errors(doc):
            self.fail(f"{name}: {error.message} at {list(error.absolute_path)}: {line}")
        return doc


def dat(path, product=0x600A, version=0xD7, size=24576):
    """A firmware file: header (version, zone 0x6000, product), then the image."""
    header = version.to_bytes(4, "little") + bytes(4) + (0x6000).to_bytes(4, "little")
    header += product.to_bytes(2, "little") + bytes(2) + bytes(12)
    with open(path, "wb") as f:
        f.write(header + os.urandom(size))
