#!/usr/bin/python3
"""Resident memory of the service with nine cameras of one kind and no events: VmRSS, VmHWM
and anonymous memory every 2 s, from the moment the nine streams are up (the cameras as in
on_demand.py; no rules, so no photo is ever taken).

  KESTRIN_BUILD=build-bench idle_memory.py [h265|h264|mjpeg] [--decoding MODE] [--seconds 50]
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
import kbench  # noqa: E402
import on_demand  # noqa: E402


def anonymous_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("kind", choices=sorted(on_demand.KINDS), nargs="?", default="h265")
    parser.add_argument("--decoding", default="on-demand")
    parser.add_argument("--seconds", type=int, default=50)
    args = parser.parse_args()
    kind = on_demand.KINDS[args.kind]
    sources = on_demand.Sources(kind)
    try:
        with tempfile.TemporaryDirectory(prefix="kestrin-idle-") as work:
            with kbench.running_service(Path(work) / "service", sources.cameras, [], kind.size,
                                        sections={"video": {"decoding": args.decoding}}) \
                    as service:
                pid = service.proc.pid
                print("| s | VmRSS MiB | VmHWM MiB | anonymous MiB |\n|---|---|---|---|")
                for second in range(0, args.seconds + 1, 2):
                    status = kbench.proc_status(pid)
                    print(f"| {second} | {status['rss_kib'] / 1024:.0f} | "
                          f"{status['hwm_kib'] / 1024:.0f} | {anonymous_kib(pid) / 1024:.0f} |",
                          flush=True)
                    time.sleep(2)
                print(f"drops: {service.log.count('переподключение')}")
    finally:
        sources.stop()


if __name__ == "__main__":
    main()
