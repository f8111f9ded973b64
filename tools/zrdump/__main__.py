"""``python -m zrdump``: the command."""

import sys

from .cli import program

sys.exit(program())
