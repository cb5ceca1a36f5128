"""python3 -m rirevovozo.cli: the rirevovozo command."""

from . import console_main

if __name__ == "__main__":
    console_main()
