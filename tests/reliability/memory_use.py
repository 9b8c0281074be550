# Shared by the leak drivers (the debug interpreter, and Python 3): what a process
# holds, measured the same way at points of a run of many rounds.
#
#   refs     sys.gettotalrefcount(): every Python object kept shows, exactly; where
#            the interpreter counts no references (Python 3's release build), the
#            objects its allocator holds, sys.getallocatedblocks(), whose caches
#            fill as it runs;
#   heap     bytes malloc has handed out and not had back (glibc's mallinfo2, all
#            arenas): native memory kept (a cv::Mat, a decoder's buffer) shows to
#            the byte, whatever the load, once malloc keeps no blocks for itself
#            (holdings.driver_environment), unlike the pages the process touches;
#   threads  the process's threads, and fds its open files;
#   rss_kib  resident memory: the only sign of pages mapped outside malloc, but it
#            moves with the allocator's arenas, so the test looks at its trend.
import array
import ctypes
import gc
import os
import sys

KINDS = ("refs", "heap", "threads", "fds", "rss_kib")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_mallinfo2 = ctypes.CDLL(None).mallinfo2
_mallinfo2.restype = _MallInfo2


def _heap_in_use():
    info = _mallinfo2()
    return info.uordblks + info.hblkhd  # small chunks, and the large ones mapped alone


_objects = getattr(sys, "gettotalrefcount", None) or sys.getallocatedblocks


def _rss_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


class Samples(object):
    """Room for `count` samples of each kind, made before the rounds so that
    taking one keeps no object and allocates nothing that stays."""

    def __init__(self, count):
        self.count = 0
        self.series = dict((kind, array.array("l", [0] * count)) for kind in KINDS)
        self.take()  # a first use of each counter, whatever it sets up once
        self.count = 0

    def take(self):
        gc.collect()
        index = self.count
        self.series["refs"][index] = _objects()
        self.series["heap"][index] = _heap_in_use()
        self.series["threads"][index] = len(os.listdir("/proc/self/task"))
        self.series["fds"][index] = len(os.listdir("/proc/self/fd"))
        self.series["rss_kib"][index] = _rss_kib()
        self.count = index + 1

    def report(self):
        return dict((kind, list(values[:self.count])) for kind, values in self.series.items())


def sample_rounds(run, rounds, sample_count, cycle=1):
    """Runs about `rounds` rounds through `run(count)`, which returns the rounds
    that went wrong, in whole cycles of `cycle` rounds between samples: one
    sample before them and `sample_count - 1` after even shares. Returns what
    went wrong, the samples and the rounds between two of them."""
    intervals = max(sample_count - 1, 1)
    per_interval = max(rounds // intervals // cycle, 1) * cycle
    # Bound before the first sample, so that binding them adds no dictionary entries.
    wrong, samples, interval = [], Samples(intervals + 1), 0
    samples.take()
    while interval < intervals:
        wrong += run(per_interval)
        samples.take()
        interval += 1
    return wrong, samples, per_interval
