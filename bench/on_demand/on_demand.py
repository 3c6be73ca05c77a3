#!/usr/bin/python3
"""Cameras against bare decoders: what nine cameras of a kind cost the service, set side by side
with nine bare FFmpeg decoders of the same streams in the same run.

Kinds: h265 (2560x1440 20 fps H.265) and h264 (1920x1080 25 fps H.264), recorded once with
ffmpeg into out/bench/clips/ (moving test picture with noise, no B-frames, a key frame every
2 s, 4 Mbit/s, made only when missing) and served from the files as they are by
tools/rtspfile (nine mounts, looped); mjpeg: nine camsim 1280x720 10 fps over HTTP. For each
kind: nine `ffmpeg -threads 1 [-rtsp_transport tcp] -i URL -f null -`, then the service with
the nine cameras in FB_IPC and one rule per camera, once per decoding mode ([video]
decoding=on-demand, continuous; written into vs_settings.ini as they are). CPU is utime +
stime from /proc over --seconds after all are up and --warmup has passed, in cores; the
service's VmRSS (largest of samples every second) and VmHWM; drops ("переподключение"
in the log; an ended ffmpeg for the bare decoders); pictures per second per camera from
the service's metrics (every kestrin_camera_pictures_*_total counter it has).

With events (H.264 by default): accsim sends 2 events/s spread over the nine cameras for
--seconds; the service's CPU over that time, whether every photo is whole (PIL decodes it to
the end, at the camera's size) and the time from the event leaving accsim to its photo file
being closed (bench_photo_watch).

Goals, against the bare decoders of the same run: steady CPU without events <= 0.10x (H.265),
0.15x (H.264), 0.3x (MJPEG) on demand; VmRSS of nine H.265 cameras <= 200 MiB; with events
CPU <= 0.5x, every photo whole, event -> file closed p99 <= 300 ms; decoding=continuous on
H.264 <= 1.05x.

  on_demand.py [--kinds h265,h264,mjpeg] [--decoding on-demand,continuous]
               [--continuous-kinds h264] [--events-kinds h264] [--seconds 60]
               [--warmup 10] [--prebuffer MS] [--decoder libvlc|ffmpeg] [--quick]
               [--md FILE]
"""

import argparse
import shlex
import re
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
import kbench  # noqa: E402

CLIPS = kbench.REPO / "out" / "bench" / "clips"
RTSPFILE = kbench.REPO / "tools" / "rtspfile" / "rtspfile"
CAMERAS = 9
CODE = "0204"
EVENT_RATE = 2.0
QUALITY = 90


@dataclass
class Kind:
    name: str
    title: str
    size: str
    fps: int
    encoder: list  # ffmpeg's encoder arguments of the clip; empty for camsim
    steady_goal: float  # service CPU / bare CPU without events, on demand


KINDS = {
    "h265": Kind("h265", "H.265 2560x1440 20 fps", "2560x1440", 20,
                 ["-c:v", "libx265", "-preset", "veryfast", "-b:v", "4M", "-x265-params",
                  "bframes=0:keyint=40:min-keyint=40:scenecut=0:vbv-maxrate=4000:"
                  "vbv-bufsize=4000:log-level=error"], 0.10),
    "h264": Kind("h264", "H.264 1920x1080 25 fps", "1920x1080", 25,
                 ["-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", "50",
                  "-keyint_min", "50", "-sc_threshold", "0", "-b:v", "4M", "-maxrate", "4M",
                  "-bufsize", "4M"], 0.15),
    "mjpeg": Kind("mjpeg", "MJPEG 1280x720 10 fps", "1280x720", 10, [], 0.3),
}
CLIP_SECONDS = 24  # a whole number of 2 s key-frame intervals: the loop joins at a key frame
EVENTS_GOAL = 0.5
CONTINUOUS_GOAL = 1.05
RSS_GOAL_MIB = 200
LATENCY_GOAL_MS = 300


# --- sources ---------------------------------------------------------------------------------

def clip_path(kind):
    return CLIPS / f"{kind.name}-{kind.size}-{kind.fps}fps-4M.mkv"


def make_clip(kind):
    """The kind's clip, recorded once: ffmpeg's moving test picture with temporal noise."""
    path = clip_path(kind)
    if path.exists():
        return path
    CLIPS.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".part.mkv")
    print(f"recording {path} (once)...", flush=True)
    subprocess.run(["nice", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"testsrc2=size={kind.size}:rate={kind.fps},noise=alls=12:allf=t",
                    "-t", str(CLIP_SECONDS), *kind.encoder, "-pix_fmt", "yuv420p", str(partial)],
                   check=True)
    partial.rename(path)
    return path


class Camera:
    def __init__(self, url):
        self.url = url


class RtspFile(kbench.kestrin.PeerProcess):
    """tools/rtspfile serving a clip on nine mounts on a free port."""

    def __init__(self, clip):
        self.port = kbench.kestrin.free_port()
        self.args = ["/usr/bin/python3", str(RTSPFILE), "--port", str(self.port), "--mounts",
                     str(CAMERAS), str(clip)]

    def start(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if "listening" not in line:
            raise RuntimeError(f"rtspfile did not start: {line!r}")
        return self

    def cameras(self):
        return [Camera(f"rtsp://127.0.0.1:{self.port}/cam{i + 1}") for i in range(CAMERAS)]


class Sources:
    """The nine cameras of a kind and the processes that serve them."""

    def __init__(self, kind):
        self.kind = kind
        if kind.name == "mjpeg":
            self.processes = kbench.start_cameras(CAMERAS, kind.size, kind.fps)
            self.cameras = self.processes
        else:
            server = RtspFile(make_clip(kind)).start()
            self.processes = [server]
            self.cameras = server.cameras()

    def pids(self):
        return [p.proc.pid for p in self.processes]

    def stop(self):
        kbench.stop_all(self.processes)


# --- measuring -------------------------------------------------------------------------------

class Window:
    """CPU of some processes over a stretch of time, in cores, with the largest VmRSS of one
    of them sampled every second."""

    def __init__(self, pids, rss_pid=None):
        self.pids, self.rss_pid = pids, rss_pid
        self.cpu0 = self._cpu()
        self.t0 = time.monotonic()
        self.rss_peak_kib = 0
        self.sample()

    def _cpu(self):
        return sum(kbench.cpu_seconds(pid) for pid in self.pids)

    def sample(self):
        if self.rss_pid:
            self.rss_peak_kib = max(self.rss_peak_kib,
                                    kbench.proc_status(self.rss_pid)["rss_kib"])

    def run(self, seconds):
        while time.monotonic() - self.t0 < seconds:
            time.sleep(min(1.0, max(0.0, seconds - (time.monotonic() - self.t0))))
            self.sample()
        return self.close()

    def close(self):
        self.sample()
        self.seconds = time.monotonic() - self.t0
        self.cores = (self._cpu() - self.cpu0) / self.seconds
        return self


def progress_frames(path):
    """The last frame count an ffmpeg -progress file holds."""
    try:
        counts = re.findall(r"^frame=(\d+)$", Path(path).read_text(), re.M)
    except FileNotFoundError:
        return 0
    return int(counts[-1]) if counts else 0


def bare_decoders(kind, sources, work, seconds, warmup):
    """Nine bare ffmpeg decoders of the streams: their CPU in cores, pictures per second of
    each, and how many ended early."""
    decoders, progress = [], []
    transport = [] if kind.name == "mjpeg" else ["-rtsp_transport", "tcp"]
    for i, camera in enumerate(sources.cameras):
        progress.append(Path(work) / f"bare{i}.progress")
        decoders.append(subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-threads", "1",
             *transport, "-i", camera.url, "-progress", str(progress[-1]), "-f", "null", "-"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(Path(work) / f"bare{i}.log", "wb")))
    try:
        if not kbench.wait_until(lambda: all(progress_frames(p) for p in progress), 60, 0.2):
            raise RuntimeError("not every bare decoder got a picture within 60 s")
        time.sleep(warmup)
        frames0 = [progress_frames(p) for p in progress]
        window = Window([d.pid for d in decoders]).run(seconds)
        frames1 = [progress_frames(p) for p in progress]
        ended = sum(1 for d in decoders if d.poll() is not None)
    finally:
        for decoder in decoders:
            kbench.kestrin.stop_process(decoder)
    rates = [(b - a) / window.seconds for a, b in zip(frames0, frames1)]
    return {"cores": window.cores, "rates": rates, "ended": ended}


def camera_metrics(port):
    """{counter name: {camera: value}} of the service's kestrin_camera_pictures_*_total."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as reply:
        text = reply.read().decode("utf-8")
    found = {}
    for name, camera, value in re.findall(
            r'^kestrin_camera_(pictures_\w+)_total\{camera="(\d+)"\} (\S+)$', text, re.M):
        found.setdefault(name, {})[int(camera)] = float(value)
    return found


def picture_rates(before, after, seconds):
    """{counter name: [pictures per second of each camera]}."""
    return {name: [(after[name].get(c, 0) - values.get(c, 0)) / seconds
                   for c in range(CAMERAS)]
            for name, values in before.items() if name in after}


def whole_picture(path, size):
    """True when PIL decodes the photo to its end and it has the camera's size."""
    from PIL import Image
    try:
        with Image.open(path) as image:
            image.load()
            return f"{image.width}x{image.height}" == size
    except (OSError, SyntaxError, ValueError):
        return False


def service_runs(kind, sources, work, mode, args, with_events):
    """The service with the nine cameras under [video] decoding=`mode`: steady figures, and
    with `with_events` the figures of 2 events/s over the nine cameras."""
    controllers = [f"0012A3B4C5{i:02X}" for i in range(CAMERAS)]
    rules = [(dvs, i + 1, CODE, QUALITY, 0, 0, 0) for i, dvs in enumerate(controllers)]
    video = {"decoding": mode}
    if args.prebuffer is not None:
        video["prebuffer"] = args.prebuffer
    if args.decoder:
        video["decoder"] = args.decoder
    metrics_port = kbench.kestrin.free_port()
    result = {}
    with kbench.running_service(Path(work) / f"service-{mode}", sources.cameras, rules,
                                kind.size, sections={"video": video,
                                                     "metrics": {"port": metrics_port}}) \
            as service:
        pid = service.proc.pid
        server = service.server
        watch = kbench.PhotoWatch(service.archive)
        try:
            # One photo per camera first: the rules are loaded and every camera gives one.
            warm = [kbench.event_fields(dvs, CODE, 0, base=kbench.EVENT_BASE.replace(year=2029))
                    for dvs in controllers]
            kbench.send_batch(server, warm)
            if not watch.wait_for([kbench.photo_file(e) for e in warm], 30):
                raise RuntimeError("no photos for the warm-up events: rules not loaded?")
            time.sleep(args.warmup)
            before = camera_metrics(metrics_port)
            steady = Window([pid], pid).run(args.seconds)
            result["steady"] = steady
            result["rates"] = picture_rates(before, camera_metrics(metrics_port), steady.seconds)
            if with_events:
                result["events"] = events_run(service, watch, controllers, kind, args)
            result["hwm_kib"] = kbench.proc_status(pid)["hwm_kib"]
            result["drops"] = service.log.count("переподключение")
            result["errors"] = [line for _, line in service.log.lines if "ОШИБКА" in line]
            result["alive"] = service.proc.poll() is None
        finally:
            watch.stop()
    return result


def events_run(service, watch, controllers, kind, args):
    server = service.server
    since = len(kbench.sent_events(server)["events"])
    count = int(EVENT_RATE * args.seconds)
    events = [kbench.event_fields(controllers[i % CAMERAS], CODE, i) for i in range(count)]
    window = Window([service.proc.pid], service.proc.pid)
    kbench.send_batch(server, events, EVENT_RATE)
    window.run(count / EVENT_RATE)  # accsim sends them meanwhile
    records = kbench.wait_sent(server, count, since, 60)
    names = [kbench.photo_file(r) for r in records]
    closed = watch.wait_for(names, 15, settle=0.5)
    latencies = [(closed[n][0] - r["sent_at"]) * 1000 for r, n in zip(records, names)
                 if n in closed]
    whole = sum(1 for n in names if n in closed and whole_picture(service.archive / n, kind.size))
    return {"window": window, "events": len(records), "photos": len(latencies), "whole": whole,
            "latencies": latencies}


# --- the report ------------------------------------------------------------------------------

VERDICT = {True: "met", False: "NOT met", None: ""}
TABLE_HEAD = ["| cameras | decoding | events | bare decoders | the service | × bare | goal | met "
              "| VmRSS max / VmHWM | pictures/s per camera | drops | load |", "|" + "---|" * 12]


def rate_text(rates):
    return f"{min(rates):.1f}–{max(rates):.1f}" if rates else "–"


def per_picture(cores, rates):
    """CPU ms per picture of `rates` (per second): a figure that a busy machine, which lets
    fewer pictures through, changes less than the CPU itself."""
    total = sum(rates)
    return f"{1000 * cores / total:.1f} ms" if total > 0 else "–"


def report_steady(report, table, kind, mode, bare, run):
    steady = run["steady"]
    ratio = steady.cores / bare["cores"]
    goal = kind.steady_goal if mode == "on-demand" else (
        CONTINUOUS_GOAL if kind.name == "h264" else None)
    met = None if goal is None else ratio <= goal
    memory = f"{steady.rss_peak_kib / 1024:.0f} / {run['hwm_kib'] / 1024:.0f} MiB"
    rates = "; ".join(f"{name.replace('pictures_', '')} {rate_text(values)} "
                      f"({per_picture(steady.cores, values)} CPU per picture)"
                      for name, values in sorted(run["rates"].items()))
    head = f"{kind.title}, decoding={mode}"
    report.figure(f"{head}: service CPU, no events",
                  f"{steady.cores:.2f} cores = {ratio:.2f} x bare",
                  f"<= {goal:g} x bare" if goal else "", met)
    rss_met = None
    if kind.name == "h265" and mode == "on-demand":
        rss_met = steady.rss_peak_kib / 1024 <= RSS_GOAL_MIB
    report.figure(f"{head}: VmRSS max / VmHWM", memory,
                  f"VmRSS <= {RSS_GOAL_MIB} MiB" if rss_met is not None else "", rss_met)
    report.figure(f"{head}: pictures/s per camera ({kind.fps} sent)",
                  rates or "no picture counters in the metrics")
    report.figure(f"{head}: drops",
                  f"{run['drops']}" + ("" if run["alive"] else " (the service had ended)"))
    counted = next((name for name in run["rates"] if "received" in name),
                   "pictures_decoded" if "pictures_decoded" in run["rates"] else None)
    if counted and min(run["rates"][counted]) < 0.9 * kind.fps:
        report.note(f"{head}: a camera counted only {min(run['rates'][counted]):.1f} pictures/s "
                    f"({counted}) of the {kind.fps} sent (a busy machine?); the figures are not "
                    "the benchmark's.")
    for line in run["errors"][:3]:
        report.note(f"{head}: the service logged: {line}")
    table.append(f"| {kind.title} | {mode} | none | {bare['cores']:.2f} cores | "
                 f"{steady.cores:.2f} cores | {ratio:.2f} | {f'≤ {goal:g}' if goal else ''} | "
                 f"{VERDICT[met]} | {memory} | {rates} | {run['drops']} | "
                 f"{kbench.load_text()} |")


def report_events(report, table, kind, mode, bare, events):
    window, latencies = events["window"], events["latencies"]
    ratio = window.cores / bare["cores"]
    met = ratio <= EVENTS_GOAL if mode == "on-demand" else None
    head = f"{kind.title}, decoding={mode}"
    report.figure(f"{head}: service CPU, {EVENT_RATE:g} events/s",
                  f"{window.cores:.2f} cores = {ratio:.2f} x bare",
                  f"<= {EVENTS_GOAL:g} x bare" if met is not None else "", met)
    report.figure(f"{head}: photos closed, whole (PIL)",
                  f"{events['photos']}, {events['whole']} of {events['events']}",
                  f"all {events['events']} whole", events["whole"] == events["events"])
    p99 = kbench.percentile(latencies, 99)
    if latencies:
        report.figure(f"{head}: event -> file closed p50 / p99 / max",
                      f"{kbench.percentile(latencies, 50):.0f} / {p99:.0f} / "
                      f"{max(latencies):.0f} ms", f"p99 <= {LATENCY_GOAL_MS} ms",
                      p99 <= LATENCY_GOAL_MS)
    table.append(f"| {kind.title} | {mode} | {EVENT_RATE:g}/s | {bare['cores']:.2f} cores | "
                 f"{window.cores:.2f} cores | {ratio:.2f} | "
                 f"{f'≤ {EVENTS_GOAL:g}' if met is not None else ''} | {VERDICT[met]} | "
                 f"{window.rss_peak_kib / 1024:.0f} MiB max | {events['whole']} of "
                 f"{events['events']} photos whole, closed p99 {p99:.0f} ms | | "
                 f"{kbench.load_text()} |")


def measure_kind(kind, modes, args, report, table):
    """The bare decoders of a kind and the service in each mode, into the report."""
    sources = Sources(kind)
    try:
        with tempfile.TemporaryDirectory(prefix="kestrin-on-demand-") as work:
            bare = bare_decoders(kind, sources, work, args.seconds, args.warmup)
            report.figure(f"{kind.title}: nine bare decoders",
                          f"{bare['cores']:.2f} cores ({rate_text(bare['rates'])} pictures/s "
                          f"each, {per_picture(bare['cores'], bare['rates'])} CPU per picture, "
                          f"{bare['ended']} ended)")
            if min(bare["rates"]) < 0.9 * kind.fps:
                report.note(f"{kind.title}: the bare decoders did not keep up with the "
                            f"{kind.fps} fps streams (a busy machine?); the ratios against "
                            "them are not the benchmark's.")
            sources_cpu = Window(sources.pids())
            for mode in modes:
                if mode == "continuous" and kind.name not in args.continuous_kinds.split(","):
                    continue
                run = service_runs(kind, sources, work, mode, args,
                                   kind.name in args.events_kinds.split(","))
                report_steady(report, table, kind, mode, bare, run)
                if "events" in run:
                    report_events(report, table, kind, mode, bare, run["events"])
            sources_cpu.close()
            server = "camsim" if kind.name == "mjpeg" else "rtspfile"
            report.note(f"{kind.title}: the sources ({server}) used {sources_cpu.cores:.2f} "
                        "cores on average over the service runs (counted on neither side).")
    finally:
        sources.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kinds", default="h265,h264,mjpeg")
    parser.add_argument("--decoding", default="on-demand,continuous",
                        help="[video] decoding modes to run the service in")
    parser.add_argument("--continuous-kinds", default="h264",
                        help="the kinds run under decoding=continuous")
    parser.add_argument("--events-kinds", default="h264",
                        help="the kinds measured with 2 events/s as well")
    parser.add_argument("--seconds", type=float, default=60.0, help="length of each measurement")
    parser.add_argument("--warmup", type=float, default=10.0,
                        help="seconds after all are up before measuring")
    parser.add_argument("--prebuffer", type=int, help="[video] prebuffer in ms (default: "
                        "the service's own)")
    parser.add_argument("--decoder", choices=["libvlc", "ffmpeg"],
                        help="[video] decoder (default: the service's own)")
    parser.add_argument("--quick", action="store_true",
                        help="measurements of at most 10 s after 3 s: a check of the set-up")
    parser.add_argument("--title", default="8. Cameras against bare decoders")
    parser.add_argument("--md", help="append the result block to this markdown file")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.warmup = min(args.seconds, 10.0), min(args.warmup, 3.0)
    unknown = set(args.kinds.split(",")) - set(KINDS)
    if unknown:
        parser.error(f"--kinds: unknown {', '.join(sorted(unknown))}; known: {', '.join(KINDS)}")
    modes = args.decoding.split(",")
    if not set(modes) <= {"on-demand", "continuous"}:
        parser.error("--decoding: on-demand, continuous or both")
    command = "bench/on_demand/on_demand.py " + shlex.join(sys.argv[1:])
    report = kbench.Report(args.title, command.strip())
    table = list(TABLE_HEAD)
    for name in args.kinds.split(","):
        rows = len(table)
        measure_kind(KINDS[name], modes, args, report, table)
        print("\n".join(table[rows:]), flush=True)
    report.note(f"Nine cameras of each kind; each measurement {args.seconds:g} s long, "
                f"{args.warmup:g} s after all were up; CPU is utime + stime in cores (1.00 = "
                f"one core busy); the clips are {CLIP_SECONDS} s long, 4 Mbit/s, a key frame "
                "every 2 s, no B-frames. Written into vs_settings.ini: [video] "
                + ", ".join(f"decoding={m}" for m in modes)
                + (f", prebuffer={args.prebuffer}" if args.prebuffer is not None else "")
                + (f", decoder={args.decoder}" if args.decoder else "") + ".")
    report.note("\n".join(table))
    report.emit(args.md)
    return 0


if __name__ == "__main__":
    sys.exit(main())
