"""A hub program that does nothing but talk: it prints numbered lines as fast as it can and notes
how many in the file "progress" of its working folder, until a file "stop" appears there; then it
prints its last words and exits with status 3."""

import os
import sys

count = 0
pad = "x" * 80
while not os.path.exists("stop"):
    for _ in range(1000):
        count += 1
        print(f"line {count} {pad}")
    with open("progress.tmp", "w") as progress:
        progress.write(str(count))
    os.replace("progress.tmp", "progress")
print(f"last words after {count} lines", flush=True)
sys.exit(3)
