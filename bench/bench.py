#!/usr/bin/env python3
"""Benchmark: our shell's compression and extraction against zip, 7-Zip, bsdtar and pigz.

Builds a deterministic corpus once into a cache folder, then, run after run, times each tool on
it (wall clock) and records each child's peak memory (ru_maxrss from wait4). Ours and the peers
alternate in every run, in reversed order on every other run, so that drift hits both alike; the
ratios are paired run by run. Prints medians, ratios, archive sizes, peak memory and the goals.

Python 3 standard library only. See `bench/bench.py --help`, and the Benchmark section of the
README.
"""

import argparse
import concurrent.futures
import gzip
import hashlib
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
import zipfile

CORPUS_VERSION = 1
MB = 1_000_000
MiB = 1 << 20
GiB = 1 << 30

# Corpus sizes. "quick" is for trying the harness in about a minute.
SIZES = {
    "full": {
        "include_cap": 200 * MB,
        "doc_cap": 200 * MB,
        "libs_cap": 300 * MB,
        "lib_file_cap": 64 * MB,
        "compressed_cap": 120 * MB,
        "mixed_total": 1000 * MB,
        "big_text": 1 * GiB,
        "big_random": 512 * MiB,
        "many_files": 100_000,
        "onebyone_files": 1000,
        "scale_text": 10 * 1000 * MB,
        "scale_files": 1_000_000,
    },
    "quick": {
        "include_cap": 12 * MB,
        "doc_cap": 12 * MB,
        "libs_cap": 20 * MB,
        "lib_file_cap": 8 * MB,
        "compressed_cap": 8 * MB,
        "mixed_total": 64 * MB,
        "big_text": 32 * MiB,
        "big_random": 16 * MiB,
        "many_files": 5000,
        "onebyone_files": 1000,
        "scale_text": 256 * MiB,
        "scale_files": 20_000,
    },
}

MEMORY_LIMIT = 300 * MB
GOAL_CORES = 15
# bench_limits writes files from this size up behind the writing in its "behind" form.
BEHIND_FROM = 8 * MiB
LINEAR_TOLERANCE = 1.25  # time per byte (per entry) on the scale corpus vs big (many)


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Deterministic data


class TextGenerator:
    """Text-like data: lines of words drawn with a Zipf-like law from a word list, numbered, so
    that it compresses like real text and is not a short repeated pattern."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        words = self._load_words()
        self.rng.shuffle(words)
        cum, total = [], 0.0
        for rank in range(len(words)):
            total += 1.0 / (rank + 1)
            cum.append(total)
        pool = []
        for _ in range(1 << 16):
            count = self.rng.randint(3, 14)
            line = " ".join(self.rng.choices(words, cum_weights=cum, k=count))
            if self.rng.random() < 0.3:
                line += f" {self.rng.randint(0, 1 << 20)}"
            pool.append(line.capitalize() + self.rng.choice((".", ",", ";", ":", "")))
        self.pool = pool
        self.line = 0

    @staticmethod
    def _load_words():
        try:
            with open("/usr/share/dict/words", encoding="utf-8", errors="replace") as f:
                words = sorted({w.strip() for w in f if w.strip()})
            if len(words) > 1000:
                return words
        except OSError:
            pass
        words = set()
        for root, dirs, files in os.walk("/usr/include"):
            dirs.sort()
            for name in sorted(files):
                try:
                    with open(os.path.join(root, name), encoding="latin-1") as f:
                        words.update(re.findall(r"[A-Za-z_]{3,20}", f.read(200_000)))
                except OSError:
                    pass
                if len(words) > 50_000:
                    return sorted(words)
        return sorted(words) or ["lorem", "ipsum", "dolor", "sit", "amet"]

    def chunk(self, lines=20_000):
        picks = self.rng.choices(self.pool, k=lines)
        start = self.line
        self.line += lines
        return "".join(f"{start + i:010d} {s}\n" for i, s in enumerate(picks)).encode()

    def write(self, path, size):
        with open(path, "wb") as f:
            left = size
            while left > 0:
                data = self.chunk()
                f.write(data[:left])
                left -= min(left, len(data))


def write_random(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, MiB)
            f.write(rng.randbytes(n))
            left -= n


def sorted_walk(top):
    """Regular files under top (no links), in a sorted depth-first order."""
    try:
        entries = sorted(os.scandir(top), key=lambda e: e.name)
    except OSError:
        return
    for e in entries:
        try:
            if e.is_symlink():
                continue
            if e.is_dir(follow_symlinks=False):
                yield from sorted_walk(e.path)
            elif e.is_file(follow_symlinks=False):
                yield e.path, e.stat(follow_symlinks=False).st_size
        except OSError:
            continue


def copy_tree_capped(src, dst, cap, accept=lambda path, size: True):
    total = 0
    for path, size in sorted_walk(src):
        if total + size > cap or not accept(path, size) or not os.access(path, os.R_OK):
            continue
        target = os.path.join(dst, os.path.relpath(path, src))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        try:
            shutil.copyfile(path, target)
        except OSError:
            continue
        total += size
    return total


def is_shared_library(path, size):
    name = os.path.basename(path)
    return name.endswith(".so") or ".so." in name


def build_mixed(root, s):
    os.makedirs(root)
    total = copy_tree_capped("/usr/include", os.path.join(root, "text", "include"), s["include_cap"])
    total += copy_tree_capped("/usr/share/doc", os.path.join(root, "text", "doc"), s["doc_cap"])
    cap = s["lib_file_cap"]
    total += copy_tree_capped(
        "/usr/lib", os.path.join(root, "libs"), s["libs_cap"],
        lambda p, size: size <= cap and is_shared_library(p, size))
    compressed = os.path.join(root, "compressed")
    got = copy_tree_capped(
        "/usr/share", os.path.join(compressed, "share"), s["compressed_cap"],
        lambda p, size: not p.startswith("/usr/share/doc/")
        and p.lower().endswith((".gz", ".png", ".jpg", ".jpeg")))
    text = TextGenerator(11)
    os.makedirs(os.path.join(compressed, "made"), exist_ok=True)
    i = 0
    while got < s["compressed_cap"]:
        data = gzip.compress(b"".join(text.chunk() for _ in range(4)), 6, mtime=0)
        with open(os.path.join(compressed, "made", f"log{i:03d}.txt.gz"), "wb") as f:
            f.write(data)
        got += len(data)
        i += 1
    total += got
    # A user's own documents with Japanese names.
    docs = os.path.join(root, "書類", "議事録")
    os.makedirs(docs)
    rng = random.Random(12)
    for i in range(40):
        name = os.path.join(docs if i % 2 else os.path.dirname(docs), f"報告書_{i:03d}.txt")
        data = text.chunk(rng.randint(20, 400))
        with open(name, "wb") as f:
            f.write(data)
        total += len(data)
    rdir = os.path.join(root, "random")
    os.makedirs(rdir)
    rng = random.Random(13)
    left = max(s["mixed_total"] - total, s["mixed_total"] // 10)
    i = 0
    while left > 0:
        size = min(left, int(2 ** rng.uniform(10, 26)))
        write_random(os.path.join(rdir, f"data{i:04d}.bin"), size, rng)
        left -= size
        i += 1


def build_big(root, s):
    os.makedirs(root)
    TextGenerator(21).write(os.path.join(root, "text.log"), s["big_text"])
    write_random(os.path.join(root, "random.bin"), s["big_random"], random.Random(22))


def build_small_files(root, count, seed, nested, min_size=1024, max_size=4096):
    """count files of min_size..max_size bytes, mostly text, some random; nested in folders of
    100 files, 10 of those in each of 100 folders (and those in one folder per 100,000 files)."""
    rng = random.Random(seed)
    generator = TextGenerator(seed)
    text = b"".join(generator.chunk() for _ in range(8))
    for i in range(count):
        if nested and count > 100_000:
            folder = os.path.join(root, f"s{i // 100_000:02d}", f"d{i // 1000 % 100:02d}",
                                  f"e{i // 100 % 10}")
        elif nested:
            folder = os.path.join(root, f"d{i // 1000 % 100:02d}", f"e{i // 100 % 10}")
        else:
            folder = root
        if i % 100 == 0 or not nested:
            os.makedirs(folder, exist_ok=True)
        size = rng.randint(min_size, max_size)
        if rng.random() < 0.8:
            start = rng.randrange(len(text) - size)
            data = text[start:start + size]
        else:
            data = rng.randbytes(size)
        with open(os.path.join(folder, f"f{i:07d}.txt" if nested else f"file{i:04d}.txt"),
                  "wb") as f:
            f.write(data)


def build_many(root, s):
    os.makedirs(root)
    build_small_files(root, s["many_files"], 31, nested=True)


def build_onebyone(root, s):
    os.makedirs(root)
    build_small_files(root, s["onebyone_files"], 41, nested=False)


def build_scale_big(root, s):
    os.makedirs(root)
    TextGenerator(51).write(os.path.join(root, "huge.log"), s["scale_text"])


def build_scale_many(root, s):
    os.makedirs(root)
    build_small_files(root, s["scale_files"], 52, nested=True, min_size=200, max_size=2000)


BUILDERS = {
    "mixed": build_mixed,
    "big": build_big,
    "many": build_many,
    "onebyone": build_onebyone,
    "scale-big": build_scale_big,
    "scale-many": build_scale_many,
}


# The sizes each corpus is built from: a corpus is rebuilt when one of its own changes.
PARAMS_OF = {
    "mixed": ["include_cap", "doc_cap", "libs_cap", "lib_file_cap", "compressed_cap",
              "mixed_total"],
    "big": ["big_text", "big_random"],
    "many": ["many_files"],
    "onebyone": ["onebyone_files"],
    "scale-big": ["scale_text"],
    "scale-many": ["scale_files"],
}


def hash_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(4 * MiB)
            if not block:
                break
            h.update(block)
    return h.hexdigest()


def manifest(top):
    """{relative path: [size, sha256]} for files, {relative path/: "dir"} for folders."""
    files, result = [], {}

    def walk(folder):
        for e in sorted(os.scandir(folder), key=lambda e: e.name):
            rel = os.path.relpath(e.path, top)
            if e.is_dir(follow_symlinks=False):
                result[rel + "/"] = "dir"
                walk(e.path)
            elif e.is_symlink():
                result[rel] = "link:" + os.readlink(e.path)
            else:
                files.append((rel, e.path, e.stat(follow_symlinks=False).st_size))

    walk(top)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for (rel, _, size), digest in zip(files, pool.map(hash_file, (p for _, p, _ in files))):
            result[rel] = [size, digest]
    return result


class Corpus:
    def __init__(self, name, folder, info):
        self.name, self.folder, self.info = name, folder, info
        self._manifest = None

    @property
    def files(self):
        return self.info["files"]

    @property
    def bytes(self):
        return self.info["bytes"]

    def manifest(self):
        if self._manifest is None:
            with open(self.folder + ".manifest.json", encoding="utf-8") as f:
                self._manifest = json.load(f)
        return self._manifest

    def top_names(self):
        return sorted(os.listdir(self.folder))


def ensure_corpus(cache, size_name, name):
    params = SIZES[size_name]
    base = os.path.join(cache, size_name)
    folder = os.path.join(base, name)
    marker = folder + ".done"
    wanted = {"version": CORPUS_VERSION,
              "params": {k: params[k] for k in PARAMS_OF[name]}}
    if os.path.exists(marker):
        with open(marker, encoding="utf-8") as f:
            info = json.load(f)
        if {k: info.get(k) for k in wanted} == wanted and os.path.isdir(folder):
            return Corpus(name, folder, info)
        os.remove(marker)
    log(f"building corpus {size_name}/{name} in {folder} ...")
    started = time.monotonic()
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(base, exist_ok=True)
    BUILDERS[name](folder, params)
    m = manifest(folder)
    with open(folder + ".manifest.json", "w", encoding="utf-8") as f:
        json.dump(m, f, ensure_ascii=False)
    sizes = [v[0] for v in m.values() if isinstance(v, list)]
    info = dict(wanted, files=len(sizes), dirs=sum(1 for v in m.values() if v == "dir"),
                bytes=sum(sizes))
    with open(marker, "w", encoding="utf-8") as f:
        json.dump(info, f)
    log(f"  {info['files']} files, {info['bytes'] / MB:.1f} MB in {time.monotonic() - started:.0f} s")
    return Corpus(name, folder, info)


# ---------------------------------------------------------------------------------------------
# Running and measuring


class Result:
    def __init__(self, ok, seconds, maxrss_kib, detail=""):
        self.ok, self.seconds, self.maxrss_kib, self.detail = ok, seconds, maxrss_kib, detail
        self.size = None

    @property
    def peak_bytes(self):
        return self.maxrss_kib * 1024

    def as_json(self):
        return {"ok": self.ok, "seconds": self.seconds, "maxrss_kib": self.maxrss_kib,
                "size": self.size, "detail": self.detail}


class Runner:
    def __init__(self, args, work):
        self.timeout = args.timeout
        self.drop_caches = args.drop_caches
        self.work = work
        self.log_path = os.path.join(work, "children.log")
        # A child forked from this harness starts with the harness's own peak in ru_maxrss
        # (Linux carries it across exec), so each tool runs under GNU time, forked from a
        # small process: its %M is the tool's own ru_maxrss, as wait4 reports it to time.
        self.time_path = shutil.which("time", path="/usr/bin:/bin")
        if self.time_path is None:
            log("warning: /usr/bin/time is missing (package time): peak memory includes the"
                " harness's own ~20 MiB")

    def settle(self):
        """Between measurements: write back what the previous tool left dirty, and optionally
        start from a cold page cache."""
        os.sync()
        if self.drop_caches:
            try:
                with open("/proc/sys/vm/drop_caches", "w") as f:
                    f.write("3\n")
            except OSError as e:
                log(f"cannot drop the page cache ({e}); continuing with a warm cache")
                self.drop_caches = False

    def warm(self, *paths):
        """Reads the files (folders walked) into the page cache, untimed, so that each tool starts
        from a warm cache whatever ran before it: a machine may drop from its cache what has not
        been read for a while (DAMON's pageout, for one), and then whichever tool came first after
        another corpus's turn paid the disk's reading alone."""
        if self.drop_caches:
            return
        for path in paths:
            files = [path] if os.path.isfile(path) else [
                os.path.join(d, n) for d, _, names in os.walk(path) for n in names]
            for name in files:
                if not os.path.isfile(name):
                    continue  # nothing else is read by the tools either
                with open(name, "rb", buffering=0) as f:
                    while f.read(MiB):
                        pass

    def run(self, argv, cwd=None, stdout_path=None):
        self.settle()
        out_path = stdout_path or os.path.join(self.work, "stdout.txt")
        out = open(out_path, "wb")
        err_path = os.path.join(self.work, "stderr.txt")
        rss_path = os.path.join(self.work, "maxrss.txt")
        remove(rss_path)
        command = argv
        if self.time_path:
            command = [self.time_path, "-f", "%M", "-o", rss_path, "--"] + argv
        with open(err_path, "wb") as err:
            started = time.perf_counter()
            try:
                child = subprocess.Popen(command, cwd=cwd, stdout=out, stderr=err,
                                         start_new_session=True)
            except OSError as e:
                out.close()
                return Result(False, 0.0, 0, f"cannot start {argv[0]}: {e}")
            killer = threading.Timer(self.timeout, kill_group, (child.pid,))
            killer.start()
            _, status, usage = os.wait4(child.pid, 0)
            seconds = time.perf_counter() - started
            killer.cancel()
            child.returncode = os.waitstatus_to_exitcode(status)
        out.close()
        with open(err_path, "rb") as f:
            stderr = f.read().decode("utf-8", "replace")
        stdout = ""
        if not stdout_path:
            with open(out_path, "rb") as f:
                stdout = f.read(4000).decode("utf-8", "replace")
        maxrss = usage.ru_maxrss
        if self.time_path:
            try:
                with open(rss_path, encoding="utf-8", errors="replace") as f:
                    numbers = [l for l in f.read().split() if l.isdigit()]
                maxrss = int(numbers[-1]) if numbers else 0
            except OSError:
                maxrss = 0
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(f"$ {' '.join(argv)}  (cwd {cwd})\nexit {child.returncode}, {seconds:.3f} s,"
                    f" maxrss {maxrss} KiB\n{stdout}{stderr}\n")
        ok = child.returncode == 0
        detail = ""
        if not ok:
            lines = [l for l in stderr.splitlines()
                     if "XDG_RUNTIME_DIR" not in l and not l.startswith("Command exited")]
            detail = f"exit {child.returncode}" + (
                "" if child.returncode >= 0 else " (killed: timeout?)")
            if lines:
                detail += ": " + " | ".join(lines[-3:])
        return Result(ok, seconds, maxrss, detail)


def kill_group(pid):
    try:
        os.killpg(pid, 9)
    except OSError:
        pass


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        # A tree of a million files takes minutes to remove one file at a time: its folders are
        # removed side by side, by rm where there is one.
        rm = shutil.which("rm")
        folders = [e.path for e in os.scandir(path) if e.is_dir(follow_symlinks=False)]
        if rm and len(folders) > 1:
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                list(pool.map(lambda f: subprocess.run([rm, "-rf", "--", f]), folders))
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


# Peers: how each compresses the corpus folder's items into an archive, and extracts one.
def compress_commands(corpus, archive):
    names = corpus.top_names()
    return {
        "zip -6": ["zip", "-r", "-q", "-6", archive] + names,
        "7zz": ["7zz", "a", "-tzip", "-bd", "-bso0", "-bsp0", archive, "--"] + names,
        "bsdtar": ["bsdtar", "--format", "zip", "-cf", archive] + names,
    }


def extract_commands(archive, dest):
    return {
        "unzip": ["unzip", "-q", archive, "-d", dest],
        "7zz": ["7zz", "x", archive, f"-o{dest}", "-y", "-bd", "-bso0", "-bsp0"],
        "bsdtar": ["bsdtar", "-xf", archive, "-C", dest],
    }


class Bench:
    def __init__(self, args, corpora, onebyone):
        self.args = args
        self.corpora = corpora
        self.onebyone = onebyone
        self.work = args.work or os.path.join(args.cache,
                                              "work-" + ("quick" if args.quick else "full"))
        remove(self.work)
        os.makedirs(self.work)
        self.runner = Runner(args, self.work)
        self.shell = None if args.no_ours else args.shell
        self.limits = os.path.join(os.path.dirname(args.shell), "bench_limits")
        self.cores = os.cpu_count() or 1
        self.parts = []  # corpora cut from a corpus: big's text file alone
        # results[(group, corpus, tool)] = {run index: Result}
        self.results = {}
        self.checks = {}  # (corpus, what) -> (ok, text)
        self.extract_source = {}  # corpus -> which archive the extractors read
        self.entry_info = {}  # corpus -> {entry name: (file_size, compress_size)}

    def record(self, run, group, corpus, tool, result):
        if run > 0:
            self.results.setdefault((group, corpus, tool), {})[run] = result
        state = "ok" if result.ok else "FAILED " + result.detail
        log(f"  run {run if run else 'warm-up'}: {group} {corpus} {tool}: {result.seconds:.2f} s,"
            f" {result.maxrss_kib / 1024:.0f} MiB {state}")

    def ours(self, command, archive, folder):
        if self.shell is None:
            return None
        if not os.access(self.shell, os.X_OK):
            return Result(False, 0.0, 0, f"{self.shell} is missing (build it with bench/run)")
        return self.runner.run([self.shell, command, archive, folder])

    @staticmethod
    def ordered(run, steps):
        """Ours first on odd runs, last (peers reversed) on even ones."""
        return steps if run % 2 == 1 else list(reversed(steps))

    def compress_step(self, run, corpus):
        w = self.work
        ours_zip = os.path.join(w, f"ours-{corpus.name}.zip")
        steps = [("ours", lambda: self.ours("compress", ours_zip, corpus.folder), ours_zip)]
        peer_zip = os.path.join(w, f"peer-{corpus.name}.zip")
        if not self.args.ours_only and not self.args.no_peers:
            for tool, argv in compress_commands(corpus, peer_zip).items():
                steps.append((tool, lambda argv=argv: self.runner.run(argv, corpus.folder),
                              peer_zip))
            if corpus.name in ("big", "scale-big"):
                steps.append(("pigz -6", lambda: self.pigz(corpus), None))
        if not self.args.ours_only:
            steps.append(("limits", lambda: self.compress_limits(corpus), None))
        for tool, step, archive in self.ordered(run, steps):
            if archive:
                remove(archive)
            self.runner.warm(corpus.folder)
            if tool == "limits":
                for bound, result in step().items():
                    self.record(run, "compress", corpus.name, bound, result)
                continue
            result = step()
            if result is None:
                continue
            if result.ok and archive:
                result.size = os.path.getsize(archive)
            self.record(run, "compress", corpus.name, tool, result)
            if tool == "zip -6" and result.ok:
                os.replace(archive, os.path.join(w, f"zip-{corpus.name}.zip"))
            elif tool == "ours":
                self.check_our_archive(run, corpus, ours_zip, result)
            elif archive:
                remove(archive)

    def compress_limits(self, corpus):
        """What compressing cannot beat on this machine, measured one after the other:
        - the codec bound: the corpus's bytes deflated by libdeflate level 6 in pieces of 4 MiB
          (a copy where they do not shrink) on one thread a core, all at once, from the first
          compression to the last; beside it, for the record, the same on one core alone over
          the core count (no goal: all cores at once are slower a core than one alone);
        - the disk bound: as many bytes as that deflating gave written to a new file and flushed
          (every 32 MiB beside the writing, and at the end), as an archive must be before it
          takes the old one's place."""
        out = os.path.join(self.work, "limits.txt")
        codec = self.runner.run([self.limits, "deflate", corpus.folder, str(self.cores)],
                                stdout_path=out)
        results = {"codec bound": codec}
        if codec.ok:
            with open(out, encoding="utf-8") as f:
                fields = dict(line.split() for line in f if line.strip())
            codec.seconds = float(fields["seconds"])
            results["one-core codec bound"] = Result(
                True, float(fields["one-core-seconds"]) / self.cores, codec.maxrss_kib)
            flushed = os.path.join(self.work, "flushed.bin")
            remove(flushed)
            results["disk bound"] = self.runner.run(
                [self.limits, "flush", flushed, fields["packed"]])
            remove(flushed)
        remove(out)
        return results

    def write_bounds(self, run, corpus, dest):
        """What extracting the corpus cannot beat: its tree made again from contents read into
        memory before the clock starts, one writer thread per core (each file made unnamed in its
        folder, written, its time set, linked in under its name); for a corpus of one file, that
        file written by
        one writer per core and by one writer alone. Each is written both ways, the order turned
        every other run: with every byte left to the page cache, and with the big files' bytes
        (8 MiB up) started to the disk as written and dropped from the cache behind the writing,
        as ours writes them; the bound is the faster of the two (on a machine that takes freed
        memory back, new pages cost the writer that leaves them cached their reclaim). The
        seconds are bench_limits' own, from the first file made to the last time set."""
        out = os.path.join(self.work, "limits.txt")
        names = corpus.top_names()
        forms = self.ordered(run, ["cached", "behind"])
        one_file = corpus.files == 1 and len(names) == 1 and os.path.isfile(
            os.path.join(corpus.folder, names[0]))
        if not one_file and not any(isinstance(v, list) and v[0] >= BEHIND_FROM
                                    for v in corpus.manifest().values()):
            forms = ["cached"]  # no file is written behind: the two forms are one
        if one_file:
            source = os.path.join(corpus.folder, names[0])
            commands = {
                bound: lambda form, writers=writers: [
                    self.limits, "write-file", source, os.path.join(dest, names[0]),
                    str(writers), form]
                for bound, writers in (("write-only bound", self.cores), ("one-writer bound", 1))}
        else:
            commands = {"write-only bound": lambda form: [
                self.limits, "write", corpus.folder, dest, str(self.cores), form]}
        results = {}
        for bound, command in commands.items():
            for form in forms:
                remove(dest)
                if one_file:
                    os.makedirs(dest)
                result = self.runner.run(command(form), stdout_path=out)
                self.limit_seconds(result, out)
                results[f"{bound} ({form})"] = result
            if len(forms) == 1:
                results[bound] = results.pop(f"{bound} ({forms[0]})")
                continue
            done = [results[f"{bound} ({form})"] for form in forms]
            done = [r for r in done if r.ok]
            results[bound] = (min(done, key=lambda r: r.seconds) if done
                              else results[f"{bound} ({forms[0]})"])
        remove(dest)
        remove(out)
        return results

    @staticmethod
    def limit_seconds(result, out):
        """bench_limits' own timing of what it bounds, in place of the child's wall time (which
        holds the untimed reading)."""
        if not result.ok:
            return
        with open(out, encoding="utf-8") as f:
            fields = dict(line.split() for line in f if line.strip())
        result.seconds = float(fields["seconds"])

    def pigz(self, corpus):
        total = Result(True, 0.0, 0)
        total.size = 0
        for name in sorted(os.listdir(corpus.folder)):
            out = os.path.join(self.work, "pigz.gz")
            r = self.runner.run(["pigz", "-6", "-k", "-c", os.path.join(corpus.folder, name)],
                                stdout_path=out)
            total.ok &= r.ok
            total.seconds += r.seconds
            total.maxrss_kib = max(total.maxrss_kib, r.maxrss_kib)
            total.detail += r.detail
            if r.ok:
                total.size += os.path.getsize(out)
            remove(out)
        return total

    def check_our_archive(self, run, corpus, archive, result):
        """Once per corpus, outside the timing: the entries match the source, and unzip -tq
        verifies every CRC."""
        if not result.ok or (corpus.name, "archive") in self.checks:
            return
        problems = []
        try:
            with zipfile.ZipFile(archive) as z:
                infos = z.infolist()
        except (zipfile.BadZipFile, OSError) as e:
            result.ok, result.detail = False, f"the archive does not open: {e}"
            self.checks[(corpus.name, "archive")] = (False, result.detail)
            return
        self.entry_info[corpus.name] = {i.filename: (i.file_size, i.compress_size) for i in infos}
        expected = {k: v for k, v in corpus.manifest().items() if v != "dir"}
        names = {i.filename for i in infos if not i.is_dir()}
        missing, extra = sorted(set(expected) - names), sorted(names - set(expected))
        if missing:
            problems.append(f"{len(missing)} files missing, e.g. {missing[:3]}")
        if extra:
            problems.append(f"{len(extra)} unexpected entries, e.g. {extra[:3]}")
        wrong = [i.filename for i in infos
                 if i.filename in expected and expected[i.filename][0] != i.file_size]
        if wrong:
            problems.append(f"{len(wrong)} entries of the wrong size, e.g. {wrong[:3]}")
        self.runner.settle()
        test = subprocess.run(["unzip", "-tq", archive], capture_output=True, text=True,
                              errors="replace")
        if test.returncode != 0:
            problems.append("unzip -tq: " + (test.stdout + test.stderr).strip()[-300:])
        ok = not problems
        text = (f"{len(infos)} entries match the source; unzip -tq: {test.stdout.strip()}"
                if ok else "; ".join(problems))
        self.checks[(corpus.name, "archive")] = (ok, text)
        if not ok:
            result.ok, result.detail = False, "wrong archive: " + text
        log(f"  check of our {corpus.name} archive: {'ok' if ok else 'FAILED'}: {text}")

    def extract_step(self, run, corpus):
        """Extracting our archive of the corpus; when ours made none, zip's."""
        archive = os.path.join(self.work, f"ours-{corpus.name}.zip")
        source = "ours"
        if not (os.path.exists(archive) and self.checks.get((corpus.name, "archive"), (0,))[0]):
            archive, source = os.path.join(self.work, f"zip-{corpus.name}.zip"), "zip -6"
            if not os.path.exists(archive):
                log(f"  no archive of {corpus.name} to extract")
                return
        self.extract_source[corpus.name] = source
        self.extract_from(run, "extract", corpus, archive, extract_commands("", ""))

    def foreign_step(self, run, corpus):
        """Extracting the corpus from zip -6's archive: one that another tool wrote."""
        archive = os.path.join(self.work, f"zip-{corpus.name}.zip")
        if not os.path.exists(archive):
            log(f"  no zip -6 archive of {corpus.name} to extract")
            return
        self.extract_from(run, "extract-zip", corpus, archive, extract_commands("", ""))

    def deflate64_step(self, run):
        """Extracting mixed from an archive 7-Zip wrote with Deflate64 (made once, untimed):
        ours, 7zz and unzip (bsdtar does not read Deflate64)."""
        corpus = next((c for c in self.corpora if c.name == "mixed"), None)
        if corpus is None:
            return
        archive = os.path.join(self.work, "deflate64-mixed.zip")
        if not os.path.exists(archive):
            made = self.runner.run(["7zz", "a", "-tzip", "-mm=Deflate64", "-mx=1", "-bd", "-bso0",
                                    "-bsp0", archive, "--"] + corpus.top_names(), corpus.folder)
            if not made.ok:
                log(f"  no Deflate64 archive of mixed: {made.detail}")
                return
        peers = {t: argv for t, argv in extract_commands("", "").items() if t != "bsdtar"}
        self.extract_from(run, "extract-deflate64", corpus, archive, peers)

    def extract_from(self, run, group, corpus, archive, peers):
        """Ours, the peers and the write bounds, each into a fresh folder; our first extraction of
        each group is checked against the source, outside the timing."""
        others = [] if self.args.ours_only else \
            ([] if self.args.no_peers else list(peers)) + ["limits"]
        for tool in self.ordered(run, ["ours"] + others):
            dest = os.path.join(self.work, f"x-{tool.split()[0]}-{group}-{corpus.name}")
            remove(dest)
            if tool == "limits":
                # bench_limits reads the source into memory itself, before its clock starts.
                for bound, result in self.write_bounds(run, corpus, dest).items():
                    self.record(run, group, corpus.name, bound, result)
                continue
            self.runner.warm(archive)
            if tool == "ours":
                result = self.ours("extract", archive, dest)
                if result is None:
                    continue
                if result.ok and (corpus.name, group) not in self.checks:
                    self.check_extraction(corpus, dest, result, group)
            else:
                if tool == "bsdtar":
                    os.makedirs(dest)
                result = self.runner.run(extract_commands(archive, dest)[tool])
            self.record(run, group, corpus.name, tool, result)
            remove(dest)

    def after_peers_step(self, run, part):
        """Ours extracting big's text file from our archive right after the peers have extracted
        it from the same archive: their three copies (3 GiB with the full corpora) are left in
        place, on the disk and in the page cache, and ours runs without the harness's read of the
        archive before it, so that what the peers wrote is what ours has to make room for, as
        after other tools in a user's session. Every tool's output is flushed before the next
        starts, as in every step. Ours always comes last here: that is the point of the step."""
        archive = os.path.join(self.work, f"ours-{part.name}.zip")
        if self.shell is None or self.args.ours_only or self.args.no_peers or not (
                os.path.exists(archive) and self.checks.get((part.name, "archive"), (0,))[0]):
            return
        group = "extract-after"
        kept = []
        for tool, argv in extract_commands("", "").items():
            dest = os.path.join(self.work, f"x-{tool.split()[0]}-{group}-{part.name}")
            remove(dest)
            if tool == "bsdtar":
                os.makedirs(dest)
            self.runner.warm(archive)
            self.record(run, group, part.name, tool,
                        self.runner.run(extract_commands(archive, dest)[tool]))
            kept.append(dest)
        dest = os.path.join(self.work, f"x-ours-{group}-{part.name}")
        remove(dest)
        result = self.ours("extract", archive, dest)
        if result.ok and (part.name, group) not in self.checks:
            self.check_extraction(part, dest, result, group)
        self.record(run, group, part.name, "ours", result)
        for folder in kept + [dest]:
            remove(folder)

    def pair_step(self, run, corpus):
        """Two compressions of the corpus at once in one process (two CopyHere calls on two
        targets in one turn: two jobs side by side, as the shell runs them), and the same two one
        after the other (the second CopyHere once the first job has ended)."""
        if self.shell is None:
            return
        first = os.path.join(self.work, "pair-1.zip")
        second = os.path.join(self.work, "pair-2.zip")
        steps = [("two at once", "compress-pair"), ("one after the other", "compress-in-turn")]
        for tool, command in self.ordered(run, steps):
            remove(first)
            remove(second)
            self.runner.warm(corpus.folder)
            if not os.access(self.shell, os.X_OK):
                result = Result(False, 0.0, 0, f"{self.shell} is missing (build it with bench/run)")
            else:
                result = self.runner.run([self.shell, command, first, second, corpus.folder])
            if result.ok:
                result.size = os.path.getsize(first) + os.path.getsize(second)
                expected = len(self.entry_info.get(corpus.name, {})) or None
                for archive in (first, second):
                    try:
                        with zipfile.ZipFile(archive) as z:
                            count = len(z.infolist())
                    except (zipfile.BadZipFile, OSError) as e:
                        result.ok, result.detail = False, f"an archive does not open: {e}"
                        break
                    if expected is not None and count != expected:
                        result.ok = False
                        result.detail = f"{count} entries, {expected} expected"
                        break
            self.record(run, "compress-pair", corpus.name, tool, result)
        remove(first)
        remove(second)

    def big_text_part(self, big):
        """Big's text file alone, in a folder of its own, with our archive and zip -6's of it:
        made once, outside the timing, for the big-entry extractions."""
        folder = os.path.join(self.work, "big-text")
        part = next((c for c in self.parts if c.name == "big-text"), None)
        if part is None:
            os.makedirs(folder)
            source = os.path.join(big.folder, "text.log")
            try:
                os.link(source, os.path.join(folder, "text.log"))
            except OSError:
                shutil.copyfile(source, os.path.join(folder, "text.log"))
            entry = big.manifest()["text.log"]
            part = Corpus("big-text", folder, {"files": 1, "dirs": 0, "bytes": entry[0]})
            part._manifest = {"text.log": entry}
            self.parts.append(part)
            made = self.ours("compress", os.path.join(self.work, "ours-big-text.zip"), folder)
            if made is not None:
                self.check_our_archive(0, part, os.path.join(self.work, "ours-big-text.zip"),
                                       made)
                if not made.ok:
                    log(f"  no archive of ours of big's text file: {made.detail}")
            made = self.runner.run(["zip", "-q", "-6", os.path.join(self.work, "zip-big-text.zip"),
                                    "text.log"], folder)
            if not made.ok:
                log(f"  no zip -6 archive of big's text file: {made.detail}")
        return part

    def check_extraction(self, corpus, dest, result, check="extract"):
        got, expected = manifest(dest), corpus.manifest()
        missing = sorted(set(expected) - set(got))
        extra = sorted(set(got) - set(expected))
        differ = sorted(k for k in set(got) & set(expected) if got[k] != expected[k])
        problems = []
        for what, items in (("missing", missing), ("unexpected", extra), ("different", differ)):
            if items:
                problems.append(f"{len(items)} {what}, e.g. {items[:3]}")
        ok = not problems
        text = (f"{len(got)} files and folders equal the source (sizes and SHA-256)" if ok
                else "; ".join(problems))
        self.checks[(corpus.name, check)] = (ok, text)
        if not ok:
            result.ok, result.detail = False, "wrong extraction: " + text
        log(f"  check of our {corpus.name} {check}: {'ok' if ok else 'FAILED'}: {text}")

    def onebyone_step(self, run):
        if self.shell is None:
            return
        folder = self.onebyone.folder
        each_zip = os.path.join(self.work, "onebyone-each.zip")
        once_zip = os.path.join(self.work, "onebyone-folder.zip")
        steps = [("folder at once", "compress", once_zip),
                 ("one CopyHere each", "add-one-by-one", each_zip)]
        for tool, command, archive in self.ordered(run, steps):
            remove(archive)
            result = self.ours(command, archive, folder)
            if result.ok:
                result.size = os.path.getsize(archive)
                try:
                    with zipfile.ZipFile(archive) as z:
                        count = len(z.infolist())
                    if count != self.onebyone.files:
                        result.ok = False
                        result.detail = f"{count} entries, {self.onebyone.files} expected"
                except zipfile.BadZipFile as e:
                    result.ok, result.detail = False, f"the archive does not open: {e}"
            self.record(run, "onebyone", "onebyone", tool, result)
            remove(archive)

    def run_all(self):
        total = self.args.warmup + self.args.runs
        for run in range(1 - self.args.warmup, self.args.runs + 1):
            index = run + self.args.warmup
            log(f"== {'warm-up' if run <= 0 else f'run {run}'} ({index}/{total})")
            r = max(run, 0)
            for corpus in self.corpora:
                self.compress_step(r, corpus)
                self.extract_step(r, corpus)
                if corpus.name == "mixed":
                    self.foreign_step(r, corpus)
                    self.pair_step(r, corpus)
                if corpus.name == "big":
                    part = self.big_text_part(corpus)
                    self.extract_step(r, part)
                    self.foreign_step(r, part)
                    self.after_peers_step(r, part)
                if not self.args.keep:
                    # The next run makes them again: what is checked is not kept on a shared
                    # disk (the scale corpora's archives are gigabytes).
                    for maker in ("ours", "zip"):
                        remove(os.path.join(self.work, f"{maker}-{corpus.name}.zip"))
            self.deflate64_step(r)
            self.onebyone_step(r)
        if not self.args.keep:
            remove(self.work)


# ---------------------------------------------------------------------------------------------
# Report


def median(values):
    return statistics.median(values) if values else None


def fmt_s(x):
    return "-" if x is None else f"{x:.2f}"


def paired_ratios(ours, theirs):
    """Per run, ours' time over theirs (only runs where both succeeded)."""
    return [ours[r].seconds / theirs[r].seconds for r in ours
            if r in theirs and ours[r].ok and theirs[r].ok and theirs[r].seconds > 0]


class Report:
    def __init__(self, bench, cores):
        self.b = bench
        self.cores = cores
        self.goal_lines = []

    def series(self, group, corpus, tool):
        return self.b.results.get((group, corpus, tool), {})

    def print_tables(self):
        every = self.b.corpora + self.b.parts
        groups = [("compress", c.name) for c in self.b.corpora] + \
                 [("compress-pair", c.name) for c in self.b.corpora] + \
                 [("extract", c.name) for c in every] + \
                 [("extract-after", c.name) for c in every] + \
                 [("extract-zip", c.name) for c in every] + [("extract-deflate64", "mixed")]
        if self.b.shell is not None:
            groups.append(("onebyone", "onebyone"))
        by_name = {c.name: c for c in every}
        by_name["onebyone"] = self.b.onebyone
        for group, name in groups:
            tools = [t for (g, c, t) in self.b.results if g == group and c == name]
            if not tools:
                continue
            corpus = by_name[name]
            title = f"{group} {name} ({corpus.files} files, {corpus.bytes / MB:.1f} MB)"
            if group == "extract":
                title += f", archive made by {self.b.extract_source.get(name, '?')}"
            elif group == "extract-zip":
                title += ", archive made by zip -6 (a foreign archive)"
            elif group == "extract-after":
                title += (", archive made by ours; ours right after the peers, their output kept,"
                          " no read of the archive before ours")
            elif group == "compress-pair":
                title += ", compressed twice in one process: two jobs at once, or in turn"
            elif group == "extract-deflate64":
                title += ", archive made by 7zz -mm=Deflate64 -mx=1 (no goal; bsdtar cannot read it)"
            print(f"\n{title}")
            print(f"  {'tool':<25} {'median s':>9} {'MB/s':>8} {'runs (s)':<26} "
                  f"{'size':>14} {'% of src':>8}  {'peak MiB per run':<20} ours/theirs")
            reference = {"onebyone": "folder at once",
                         "compress-pair": "one after the other"}.get(group, "ours")
            ours = self.series(group, name, reference)
            for tool in tools:
                s = self.series(group, name, tool)
                ok = [s[r] for r in sorted(s) if s[r].ok]
                runs = " ".join(fmt_s(s[r].seconds) if s[r].ok else "fail" for r in sorted(s))
                med = median([x.seconds for x in ok])
                rate = f"{corpus.bytes / MB / med:.0f}" if med else "-"
                sizes = [x.size for x in ok if x.size is not None]
                size = f"{sizes[-1]:,}" if sizes else "-"
                pct = f"{100 * sizes[-1] / corpus.bytes:.2f}" if sizes else "-"
                mem = " ".join(f"{s[r].maxrss_kib / 1024:.0f}" for r in sorted(s))
                if tool == reference:
                    ratio = ""
                else:
                    ratios = paired_ratios(ours, s) if group not in (
                        "onebyone", "compress-pair") else paired_ratios(s, ours)
                    ratio = (f"{median(ratios):.3f} ({1 / median(ratios):.2f}x)" if ratios
                             else "-")
                    if group == "onebyone" and ratios:
                        ratio = f"each/at once {median(ratios):.3f}"
                    if group == "compress-pair" and ratios:
                        ratio = f"at once/in turn {median(ratios):.3f}"
                print(f"  {tool:<25} {fmt_s(med):>9} {rate:>8} {runs:<26} {size:>14} {pct:>8}"
                      f"  {mem:<20} {ratio}")
                failures = {x.detail for x in s.values() if not x.ok}
                for f in sorted(failures):
                    print(f"  {'':<25} failed: {f}")

    def goal(self, text, passed, measured, needs_cores=True):
        if passed is None and self.b.shell is None:
            verdict = "n/a (--no-ours)"
        elif passed is None and self.b.args.ours_only:
            verdict = "n/a (--ours-only)"
        elif passed is None and self.b.args.no_peers:
            verdict = "n/a (--no-peers)"
        elif passed is None:
            verdict = "FAIL (no successful run of ours)"
        elif needs_cores and self.cores < GOAL_CORES:
            verdict = f"n/a (<{GOAL_CORES} cores)"
        else:
            verdict = "PASS" if passed else "FAIL"
        self.goal_lines.append(f"  {verdict:<34} {text}: {measured}")

    def speed_goal(self, group, corpus, peer, factor):
        ours = self.series(group, corpus, "ours")
        theirs = self.series(group, corpus, peer)
        ratios = paired_ratios(ours, theirs)
        if not ratios:
            self.goal(f"{group} {corpus} >= {factor}x as fast as {peer}", None,
                      "no paired run")
            return
        speedup = 1 / median(ratios)
        self.goal(f"{group} {corpus} >= {factor}x as fast as {peer}", speedup >= factor,
                  f"{speedup:.2f}x (median of per-run ratios)")

    def size_goal(self, corpus):
        ours = [x for x in self.series("compress", corpus, "ours").values() if x.ok]
        zips = [x for x in self.series("compress", corpus, "zip -6").values() if x.ok]
        if not ours or not zips:
            self.goal(f"compress {corpus} archive <= zip -6's + 1%", None, "no archive")
            return
        a, z = ours[-1].size, zips[-1].size
        self.goal(f"compress {corpus} archive <= zip -6's + 1%", a <= z * 1.01,
                  f"{a:,} vs {z:,} bytes ({100 * (a / z - 1):+.2f}%)", needs_cores=False)

    def random_growth_goal(self):
        info = self.b.entry_info.get("big", {})
        if "random.bin" not in info:
            self.goal("compress big: random data grows <= 0.1%", None, "no archive")
            return
        size, packed = info["random.bin"]
        self.goal("compress big: random data grows <= 0.1%", packed <= size * 1.001,
                  f"{packed:,} for {size:,} bytes ({100 * (packed / size - 1):+.4f}%)",
                  needs_cores=False)

    def extract_goal(self, corpus, factor, group="extract", label=None):
        ours = self.series(group, corpus, "ours")
        peers = [self.series(group, corpus, t) for t in extract_commands("", "")]
        ratios = []
        for r, x in ours.items():
            times = [p[r].seconds for p in peers if r in p and p[r].ok]
            if x.ok and times:
                ratios.append(min(times) / x.seconds)
        check = self.b.checks.get((corpus, group))
        what = (f"extract {label or corpus} >= {factor}x as fast as the fastest peer,"
                f" every file checked")
        if not ratios:
            self.goal(what, None, "no paired run")
            return
        speedup = median(ratios)
        # An archive of ours is checked too; zip's is not ours to answer for.
        verified = bool(check and check[0] and (
            group != "extract" or self.b.checks.get((corpus, "archive"), (0,))[0]))
        self.goal(what, speedup >= factor and verified,
                  f"{speedup:.2f}x; {'verified' if verified else 'NOT verified'}")

    def limit_series(self, group, corpus, bound=None):
        """Per run, the machine's limit for the step: the bound named, else for compression the
        slower of the codec bound and the disk bound measured in that run, for extraction the
        write-only bound."""
        if bound is not None:
            return bound, self.series(group, corpus, bound)
        if group != "compress":
            return "write-only bound", self.series(group, corpus, "write-only bound")
        codec = self.series(group, corpus, "codec bound")
        disk = self.series(group, corpus, "disk bound")
        limits = {}
        for run, c in codec.items():
            d = disk.get(run)
            if c.ok and d is not None and d.ok:
                limits[run] = Result(True, max(c.seconds, d.seconds), 0)
        return "limit (the slower of its codec and disk bounds)", limits

    def limit_ratios(self, group, corpus, bound=None):
        """Per run, ours' time over the machine's limit measured in the same run."""
        bound, limits = self.limit_series(group, corpus, bound)
        return bound, paired_ratios(self.series(group, corpus, "ours"), limits)

    def limit_goal(self, group, corpus, factor, bound=None):
        bound, ratios = self.limit_ratios(group, corpus, bound)
        what = f"{group} {corpus} within {factor}x of its {bound}"
        if not ratios:
            self.goal(what, None, "no paired run")
            return
        self.goal(what, median(ratios) <= factor, f"{median(ratios):.2f}x (ours/limit)")

    def print_limits(self):
        cached = "every byte left to the page cache"
        behind = "bytes of files from 8 MiB up sent to the disk and dropped behind the writing"
        how = {
            "codec bound": f"libdeflate -6 in 4 MiB pieces on {self.b.cores} threads at once,"
                           " first compression to last, stored data at copy speed",
            "one-core codec bound": f"the same on one core alone / {self.b.cores} cores; for the"
                                    " record, no goal",
            "disk bound": "as many bytes written to a new file, flushed as written and at the end",
            "write-only bound": f"made from memory by {self.b.cores} writers, times set; the"
                                " faster of cached and written behind",
            "write-only bound (cached)": cached,
            "write-only bound (behind)": behind,
            "one-writer bound": "the one file made from memory by one writer, times set; the"
                                " faster of cached and written behind",
            "one-writer bound (cached)": cached,
            "one-writer bound (behind)": behind,
        }
        lines = []
        for (group, corpus, tool), s in self.b.results.items():
            if tool not in how:
                continue
            limit = median([x.seconds for x in s.values() if x.ok] or [0.0])
            ours = median([x.seconds for x in self.series(group, corpus, "ours").values() if x.ok]
                          or [0.0])
            ratios = paired_ratios(self.series(group, corpus, "ours"), s)
            lines.append(f"  {group} {corpus}: {tool} {fmt_s(limit)} s ({how[tool]}); ours"
                         f" {fmt_s(ours)} s; ours/{tool} "
                         f"{f'{median(ratios):.2f}' if ratios else '-'}")
            if tool == "disk bound":
                bound, ratios = self.limit_ratios(group, corpus)
                lines.append(f"  {group} {corpus}: ours/{bound} "
                             f"{f'{median(ratios):.2f}' if ratios else '-'}")
        # Ours right after the peers has no bound of its own: the same file's bounds of its
        # extract step, run by run.
        for (group, corpus, tool), s in self.b.results.items():
            if group != "extract-after" or tool != "ours":
                continue
            for bound in ("write-only bound", "one-writer bound"):
                ratios = paired_ratios(s, self.series("extract", corpus, bound))
                if ratios:
                    lines.append(f"  {group} {corpus}: ours/{bound} (of extract {corpus})"
                                 f" {median(ratios):.2f}")
        print("\nLimits of this machine (ours/limit: median of per-run ratios; 1.00 is the limit)")
        for line in lines:
            print(line)

    def pair_goal(self, corpus):
        once = self.series("compress-pair", corpus, "two at once")
        turn = self.series("compress-pair", corpus, "one after the other")
        ratios = paired_ratios(once, turn)
        what = f"two compressions of {corpus} at once within 1.05x of one after the other"
        if not ratios:
            self.goal(what, None, "no paired run")
            return
        self.goal(what, median(ratios) <= 1.05, f"{median(ratios):.3f}x (at once/in turn)")

    def onebyone_goal(self):
        once = self.series("onebyone", "onebyone", "folder at once")
        each = self.series("onebyone", "onebyone", "one CopyHere each")
        ratios = paired_ratios(each, once)
        what = "1,000 one-at-a-time CopyHere within 1.2x the folder at once"
        if not ratios:
            self.goal(what, None, "no paired run")
            return
        self.goal(what, median(ratios) <= 1.2, f"{median(ratios):.3f}x")

    def memory_goal(self):
        ours = [(g, c, t, r, x) for (g, c, t), s in self.b.results.items() for r, x in s.items()
                if t in ("ours", "folder at once", "one CopyHere each", "two at once",
                         "one after the other")]
        done = [o for o in ours if o[4].ok]
        if not done:
            self.goal("peak memory <= 300 MB in every run of ours", None, "no run")
            return
        worst = max(done, key=lambda o: o[4].peak_bytes)
        self.goal("peak memory <= 300 MB in every run of ours",
                  all(o[4].peak_bytes <= MEMORY_LIMIT for o in done),
                  f"highest {worst[4].peak_bytes / MB:.0f} MB ({worst[0]} {worst[1]} {worst[2]},"
                  f" run {worst[3]}) over {len(done)} runs", needs_cores=False)

    def linear_goal(self, small, large, per):
        def per_unit(name):
            s = [x.seconds for x in self.series("compress", name, "ours").values() if x.ok]
            corpus = next((c for c in self.b.corpora if c.name == name), None)
            if not s or corpus is None:
                return None
            return median(s) / (corpus.bytes if per == "byte" else corpus.files)

        a, b = per_unit(small), per_unit(large)
        what = (f"compress time grows linearly with {'bytes' if per == 'byte' else 'entries'}:"
                f" {large} per {per} within "
                f"{LINEAR_TOLERANCE}x of {small}")
        if a is None or b is None:
            self.goal(what, None, "no run")
            return
        self.goal(what, b <= a * LINEAR_TOLERANCE, f"{b / a:.2f}x")

    def print_goals(self):
        names = {c.name for c in self.b.corpora}
        if "mixed" in names:
            self.speed_goal("compress", "mixed", "7zz", 5)
            self.speed_goal("compress", "mixed", "zip -6", 10)
            self.size_goal("mixed")
        if "big" in names:
            self.speed_goal("compress", "big", "zip -6", 10)
            self.size_goal("big")
            self.random_growth_goal()
        if "many" in names:
            self.speed_goal("compress", "many", "zip -6", 3)
            self.limit_goal("compress", "many", 1.5, "codec bound")
        if "scale-many" in names:
            self.limit_goal("compress", "scale-many", 2, "codec bound")
        if "mixed" in names:
            self.pair_goal("mixed")
        self.onebyone_goal()
        if "mixed" in names:
            self.extract_goal("mixed", 3)
        if "many" in names:
            self.extract_goal("many", 2)
        if "big" in names:
            self.extract_goal("big-text", 5, label="big's text.log")
            self.extract_goal("big-text", 5, "extract-after",
                              "big's text.log right after the peers' extractions")
            self.extract_goal("big-text", 4, "extract-zip", "big's text.log from zip -6's archive")
        if "mixed" in names:
            self.extract_goal("mixed", 3, "extract-zip", "mixed from zip -6's archive")
            self.limit_goal("compress", "mixed", 1.5)
            self.limit_goal("extract", "mixed", 1.2)
        if "scale-many" in names:
            self.limit_goal("extract", "scale-many", 2)
        if "scale-big" in names:
            self.limit_goal("extract", "scale-big", 1.5, "one-writer bound")
        self.memory_goal()
        if "scale-big" in names and "big" in names:
            self.linear_goal("big", "scale-big", "byte")
        if "scale-many" in names and "many" in names:
            self.linear_goal("many", "scale-many", "entry")
        if self.cores >= GOAL_CORES:
            basis = "speed goals judged"
        else:
            basis = f"speed goals n/a on fewer than {GOAL_CORES} cores, ratios shown"
        print(f"\nGoals ({basis}; size, memory and checks judged on any machine)")
        for line in self.goal_lines:
            print(line)
        for (corpus, what), (ok, text) in sorted(self.b.checks.items()):
            print(f"  check {what} {corpus}: {'ok' if ok else 'FAILED'}: {text}")


def tool_versions():
    def first_line(argv, pattern=""):
        try:
            out = subprocess.run(argv, capture_output=True, text=True, errors="replace",
                                 timeout=10)
            lines = [l.strip() for l in (out.stdout + out.stderr).splitlines()
                     if l.strip() and re.search(pattern, l)]
            return lines[0] if lines else "?"
        except (OSError, subprocess.TimeoutExpired):
            return "missing"

    return {
        "zip": first_line(["zip", "-v"], r"This is Zip"),
        "unzip": first_line(["unzip", "-v"]),
        "7zz": first_line(["7zz"], r"7-Zip"),
        "bsdtar": first_line(["bsdtar", "--version"]),
        "pigz": first_line(["pigz", "--version"]),
    }


PROFILE_HELP = """\
Profiling bench_shell (build with bench/run first; the corpus is under {cache}):

  perf (CPU, all threads):
    perf record -g --call-graph dwarf -o /tmp/bench.perf.data -- \\
        {shell} compress /tmp/p.zip {cache}/full/mixed
    perf report -i /tmp/bench.perf.data --no-children --sort dso,symbol
  perf stat (how parallel it is: task-clock / wall time = cores in use):
    perf stat -e task-clock,context-switches,cpu-migrations,page-faults -- \\
        {shell} extract /tmp/p.zip /tmp/p-out
  callgrind (slow: use the quick corpus):
    valgrind --tool=callgrind --separate-threads=no --callgrind-out-file=/tmp/cg.out \\
        {shell} compress /tmp/q.zip {cache}/quick/many
    callgrind_annotate /tmp/cg.out | head -60
  heaptrack (peak memory and who holds it):
    heaptrack -o /tmp/bench.heaptrack {shell} compress /tmp/p.zip {cache}/full/big
    heaptrack_print /tmp/bench.heaptrack.zst | sed -n '/PEAK MEMORY/,/^$/p'
  Build with symbols: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo
"""


def main():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    default_cache = os.environ.get("PROJECT1_BENCH_CACHE") or os.path.join(
        os.path.expanduser("~"), ".cache", "project1-bench")
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corpora", default="mixed,big,many",
                   help="comma-separated: mixed, big, many (default all three)")
    p.add_argument("--scale", action="store_true",
                   help="add the scale corpora: one 10 GB file, 1,000,000 small files")
    p.add_argument("--runs", type=int, help="counted runs (default 3; 1 with --quick)")
    p.add_argument("--warmup", type=int,
                   help="uncounted warm-up runs (default 1; 0 with --quick)")
    p.add_argument("--quick", action="store_true",
                   help="small corpora (about 130 MB in all), one run, no warm-up")
    p.add_argument("--cache", default=default_cache,
                   help="corpus cache folder (default $PROJECT1_BENCH_CACHE or "
                        "~/.cache/project1-bench)")
    p.add_argument("--shell", default=os.path.join(repo, "build-bench", "bin", "bench_shell"),
                   help="the bench_shell program (default build-bench/bin/bench_shell)")
    p.add_argument("--no-ours", action="store_true", help="time the peers only")
    p.add_argument("--ours-only", action="store_true",
                   help="time ours only (no peers, no limits): to compare two builds of ours")
    p.add_argument("--no-peers", action="store_true",
                   help="time ours and the machine's limits, no peers: the goals against the"
                        " limits alone (the scale run: --no-peers --scale --corpora '')")
    p.add_argument("--work", help="folder for the archives and extractions, made afresh and"
                                  " removed at the end (default <cache>/work-full or"
                                  " work-quick)")
    p.add_argument("--drop-caches", action="store_true",
                   help="drop the page cache before every measurement (needs root)")
    p.add_argument("--timeout", type=float, default=3600, help="seconds per child (default 3600)")
    p.add_argument("--keep", action="store_true", help="keep the archives in <cache>/work")
    p.add_argument("--json", help="also write the raw measurements to this file")
    p.add_argument("--build-only", action="store_true", help="build the corpora and stop")
    p.add_argument("--profile", action="store_true", help="print how to profile bench_shell")
    args = p.parse_args()
    args.cache = os.path.abspath(args.cache)
    if args.work:
        args.work = os.path.abspath(args.work)
    args.shell = os.path.abspath(args.shell)

    if args.profile:
        print(PROFILE_HELP.format(shell=args.shell, cache=args.cache))
        return 0
    if args.runs is None:
        args.runs = 1 if args.quick else 3
    if args.warmup is None:
        args.warmup = 0 if args.quick else 1
    size_name = "quick" if args.quick else "full"
    names = [n.strip() for n in args.corpora.split(",") if n.strip()]
    unknown = [n for n in names if n not in ("mixed", "big", "many")]
    if unknown:
        p.error(f"unknown corpora: {', '.join(unknown)}")
    if args.scale:
        names += ["scale-big", "scale-many"]
    for tool in ("zip", "unzip", "7zz", "bsdtar", "pigz"):
        if shutil.which(tool) is None:
            log(f"warning: {tool} is not installed (scripts/install-deps installs it)")

    corpora = [ensure_corpus(args.cache, size_name, n) for n in names]
    onebyone = ensure_corpus(args.cache, size_name, "onebyone")
    if args.build_only:
        return 0

    cores = os.cpu_count() or 1
    try:
        nproc = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    except OSError:
        nproc = "?"
    bench = Bench(args, corpora, onebyone)
    started = time.monotonic()
    bench.run_all()

    print(f"\nProject1 benchmark, {size_name} corpora in {args.cache}/{size_name}")
    print(f"cores: os.cpu_count {cores}, usable (affinity) {len(os.sched_getaffinity(0))},"
          f" nproc {nproc}; runs: {args.runs} counted after {args.warmup} warm-up;"
          f" page cache: {'dropped before each step' if args.drop_caches else 'warm (each tool input read before it)'}")
    print(f"ours: {'not run (--no-ours)' if bench.shell is None else bench.shell}")
    for tool, version in tool_versions().items():
        print(f"  {tool}: {version}")
    print("times are wall clock medians; ours/theirs is the median of per-run ratios "
          "(below 1: ours is faster; (Nx) is how many times as fast)")
    report = Report(bench, cores)
    report.print_tables()
    report.print_limits()
    report.print_goals()
    print(f"\ntotal {time.monotonic() - started:.0f} s; children's output: "
          f"{bench.runner.log_path if args.keep else 'removed with the work folder (--keep)'}")
    if args.json:
        data = {f"{g}|{c}|{t}": {r: x.as_json() for r, x in s.items()}
                for (g, c, t), s in bench.results.items()}
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"cores": cores, "corpora": {c.name: c.info for c in corpora},
                       "results": data,
                       "checks": {f"{c}|{w}": v for (c, w), v in bench.checks.items()}},
                      f, indent=1, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
