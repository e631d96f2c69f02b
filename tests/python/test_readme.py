"""The README's Python blocks, run as written and in order in one fresh interpreter: an example that stops
working fails the suite, and its traceback names the README line."""

import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# Each block compiled under the README's name, padded so that its line numbers are the README's.
RUNNER = """
import json, sys
ns = {"__name__": "__main__"}
for line, code in json.load(sys.stdin):
    exec(compile("\\n" * (line - 1) + code, sys.argv[1], "exec"), ns)
"""


def python_blocks(text):
    """(first line of the code, code) of every ```python block."""
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S)]


def test_readme_blocks_run(tmp_path):
    import json

    blocks = python_blocks(README.read_text())
    assert len(blocks) >= 10
    out = subprocess.run([sys.executable, "-c", RUNNER, str(README)], input=json.dumps(blocks), cwd=tmp_path,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
