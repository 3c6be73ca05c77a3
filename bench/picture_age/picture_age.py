#!/usr/bin/python3
"""Picture age: how old the picture in each saved photo is. The test cameras stamp every picture
with the CLOCK_MONOTONIC millisecond at which they made it (tools/camsim/picture_stamp.h);
accsim sends events at known monotonic times (after its frame left for the service) for two
rules on one camera, one with delay 0 and one with delay 500 ms (--delay: other delays, each
a rule of its own; a negative delay asks for the picture of that long before the event), and
bench_picture_stamp reads the stamp back out of every photo. Age = event time (+ the rule's
delay) - picture made, so a picture made 1000 ms before an event under delay -1000 has age 0.

Sources: mjpeg (camsim over HTTP, libVLC), mjpeg-early (the same camera ending each picture
with the next part's boundary at once, camsim --boundary-after), udp (camsim --raw through
ffmpeg, H.264 or MPEG-2 in MPEG-TS over UDP, libVLC), rtsp (rtspcam --stamp, H.264 over RTSP,
FFmpeg). --decoders libvlc,ffmpeg measures the HTTP and UDP sources through libVLC (the
default) and through FFmpeg ([video] decoder=ffmpeg). Goal: p99 age <= one frame interval +
50 ms; under a delay the picture must also not be made more than a frame interval after the
event + delay. --binary runs further service binaries on the same cameras right after the
default one (e.g. a copy of an older build), for figures side by side.

  picture_age.py [--sources mjpeg,mjpeg-early,udp,rtsp] [--fps 10,25] [--size 1280x720]
                 [--events 60] [--rate 3.7] [--delay 500[,-1000...]] [--quality 80]
                 [--udp-codec libx264|mpeg2video]
                 [--decoders libvlc,ffmpeg] [--binary NAME=PATH ...] [--md FILE] [--csv FILE]
"""

import argparse
import itertools
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
import kbench  # noqa: E402

CONTROLLER = "0012A3B4C5D6"
DELAY_CODES = ["0208", "020C", "0210", "0214"]  # event codes of the rules with a delay
PICTURE_STAMP = kbench.BUILD / "bench" / "picture_stamp" / "bench_picture_stamp"


def make_camera(source, size, fps, args):
    if source in ("mjpeg", "mjpeg-early"):
        early = ["--boundary-after"] if source == "mjpeg-early" else []
        return kbench.Camsim("--size", size, "--fps", str(fps), "--quality", "80",
                             *early).start()
    if source == "udp":
        return kbench.kestrin.UdpCamsim(size, fps, args.udp_codec).start()
    return kbench.kestrin.RtspCam("--stamp", "--size", size, "--fps", str(fps)).start()


def read_stamps(paths):
    """{path name: stamp or None} of the first picture of each photo."""
    stamps = {}
    for start in range(0, len(paths), 200):
        out = subprocess.run([str(PICTURE_STAMP), *map(str, paths[start:start + 200])],
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            path, first = line.split(" ", 2)[:2]
            stamps[Path(path).name] = int(first) if first.isdigit() else None
    return stamps


def signed32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value >= 1 << 31 else value


def measure(binary, decoder, source, fps, args, number):
    """Runs the service `binary` on a fresh camera; returns {delay: {"ages": [(event sent,
    age in ms)], "unreadable": photos without a readable stamp, "missing": events without a
    photo}} and the camera drops meanwhile."""
    kbench.kestrin.BINARY = Path(binary)
    camera = make_camera(source, args.size, fps, args)
    rules = [(CONTROLLER, 1, code, args.quality, delay, 0, 0)
             for code, delay in args.rules.items()]
    try:
        with tempfile.TemporaryDirectory(prefix="kestrin-age-") as work, \
                kbench.running_service(work, [camera], rules, args.size,
                                       sections={"video": {"decoder": decoder}}) as service:
            server = service.server
            watch = kbench.PhotoWatch(service.archive)
            base = kbench.EVENT_BASE.replace(year=2030 + number)
            warm = kbench.event_fields(CONTROLLER, "0204", 0, base=base.replace(month=2))
            kbench.send_batch(server, [warm])
            if not watch.wait_for([kbench.photo_file(warm)], 30):
                raise RuntimeError("no photo for the warm-up event: rules not loaded?")
            # Past the start-up buffering of the stream, and far enough into it for the
            # picture of the earliest moment a rule asks for.
            time.sleep(2 + max(0, -min(args.rules.values())) / 1000)
            since = len(kbench.sent_events(server)["events"])
            codes = list(args.rules)
            events = [kbench.event_fields(CONTROLLER, codes[i % len(codes)], i, base=base)
                      for i in range(args.events * len(codes))]
            kbench.send_batch(server, events, args.rate)
            records = kbench.wait_sent(server, len(events), since, len(events) / args.rate + 60)
            names = [kbench.photo_file(r) for r in records]
            closed = watch.wait_for(names, 15, settle=0.7)
            watch.stop()
            drops = service.log.count("переподключение")
            stamps = read_stamps([service.archive / n for n in names if n in closed])
    finally:
        camera.stop()
    results = {delay: {"ages": [], "unreadable": 0, "missing": 0}
               for delay in args.rules.values()}
    for record, name in zip(records, names):
        delay = args.rules[f"{int(record['ev1']):02X}{int(record['ev2']):02X}"]
        result = results[delay]
        stamp = stamps.get(name)
        if name not in closed:
            result["missing"] += 1
        elif stamp is None:
            result["unreadable"] += 1
        else:
            event_ms = round(record["sent_at"] * 1000)
            result["ages"].append((record["sent_at"], signed32(event_ms + delay - stamp)))
    return results, drops


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sources", default="mjpeg,udp,rtsp")
    parser.add_argument("--fps", default="10,25", help="camera frame rates, comma-separated")
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--events", type=int, default=60, help="events per rule and run")
    parser.add_argument("--rate", type=float, default=3.7,
                        help="events per second (no divisor of the frame rates, so that the "
                        "events fall on every phase of the frame interval)")
    parser.add_argument("--delay", default="500",
                        help="delays in ms of the rules besides the one with delay 0, "
                        "comma-separated; negative: the picture of that long before the event")
    parser.add_argument("--quality", type=int, default=80)
    parser.add_argument("--udp-codec", choices=["libx264", "mpeg2video"], default="libx264")
    parser.add_argument("--decoders", default="libvlc",
                        help="decoders of HTTP and UDP cameras to measure: libvlc, ffmpeg")
    parser.add_argument("--binary", action="append", default=[], metavar="NAME=PATH",
                        help="a further service binary to measure beside the built one")
    parser.add_argument("--title", default="Picture age")
    parser.add_argument("--md", help="append the result block to this markdown file")
    parser.add_argument("--csv", help="write every photo's age to this file")
    args = parser.parse_args()
    delays = [int(d) for d in args.delay.split(",")]
    if len(set(delays)) != len(delays) or 0 in delays or len(delays) > len(DELAY_CODES):
        parser.error(f"--delay: up to {len(DELAY_CODES)} different delays other than 0")
    args.rules = {"0204": 0, **dict(zip(DELAY_CODES, delays))}  # event code -> delay in ms
    binaries = [("built", str(kbench.kestrin.BINARY))] + [b.split("=", 1) for b in args.binary]
    command = "bench/picture_age/picture_age.py " + " ".join(sys.argv[1:])
    report = kbench.Report(args.title, command.strip())

    table = ["| binary | decoder | source | fps | delay | photos read | p50 | p99 | max | min | "
             "goal p99 ≤ | met | drops | load |", "|" + "---|" * 14]
    csv_rows = []
    number = 0
    for source in args.sources.split(","):
        for fps in [int(f) for f in args.fps.split(",")]:
            # RTSP cameras are always opened through FFmpeg.
            decoders = ["ffmpeg"] if source == "rtsp" else args.decoders.split(",")
            for (name, binary), decoder in itertools.product(binaries, decoders):
                number += 1
                results, drops = measure(binary, decoder, source, fps, args, number)
                goal = 1000 / fps + 50
                load = kbench.load_text()
                for delay, result in results.items():
                    timed = result["ages"]
                    values = [age for _, age in timed]
                    csv_rows += [(name, decoder, source, fps, delay, t, age)
                                 for t, age in timed]
                    total = len(values) + result["unreadable"] + result["missing"]
                    if not values:
                        table.append(f"| {name} | {decoder} | {source} | {fps} | {delay} | "
                                     f"0 of {total} "
                                     f"| | | | | | | {drops} | {load} |")
                        continue
                    p50 = kbench.percentile(values, 50)
                    p99 = kbench.percentile(values, 99)
                    # Under a delay the picture must also not be made more than a frame
                    # interval after the event + delay.
                    met = p99 <= goal and (delay == 0 or min(values) >= -1000 / fps)
                    target = f"p99 <= {goal:.0f} ms" + ("" if delay == 0 else
                                                        f", min >= -{1000 / fps:.0f} ms")
                    table.append(f"| {name} | {decoder} | {source} | {fps} | {delay} | "
                                 f"{len(values)} of "
                                 f"{total} | {p50} | {p99} | {max(values)} | {min(values)} | "
                                 f"{goal:.0f} | {'met' if met else 'NOT met'} | {drops} | "
                                 f"{load} |")
                    report.figure(f"{name} {decoder} {source} {fps} fps delay {delay}: "
                                  "p50/p99/max/min",
                                  f"{p50}/{p99}/{max(values)}/{min(values)} ms "
                                  f"({len(values)} of {total} photos read, {drops} drops)",
                                  target, met)
                print("\n".join(table[-len(results):]), flush=True)
    report.note("Age of the picture in each photo, in ms: event sent (+ the rule's delay) - "
                "picture made, by the camera's stamp; below 0 under a delay: the picture was "
                "made after the moment the rule asks for. " + f"{args.size}, {args.events} events "
                f"per rule and run at {args.rate:g} events/s, UDP through ffmpeg "
                f"{args.udp_codec}.")
    report.note("\n".join(table))
    report.emit(args.md)
    if args.csv:
        with open(args.csv, "w") as out:
            out.write("binary,decoder,source,fps,delay_ms,sent_s,age_ms\n")
            out.writelines(f"{b},{c},{s},{f},{d},{t:.4f},{a}\n"
                           for b, c, s, f, d, t, a in csv_rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
