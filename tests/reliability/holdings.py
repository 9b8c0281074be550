"""Checks on what a leak driver's process held at evenly spaced points of its
rounds (memory_use.py takes the samples), and the environment to start a driver in."""
import os
import statistics

# glibc's malloc counts as in use what it keeps for itself: the blocks freed into
# each thread's cache (tcache) for that thread's next calls, and the header of each
# arena it makes (2256 bytes) when more threads allocate at once than ever before.
# Which thread frees a block, and how many overlap, is the scheduler's choice: 700
# rounds of the backend's calls, which keep nothing, ended 0.7 to 2.5 KiB above
# where they began at load 15 to 50, and once 6 KiB (its first step 2256) in a
# suite at load 50. Without the caches and with the one arena, the heap in use is
# the blocks the process holds: the calls, and 3,500 failed imports, stayed within
# 16 bytes of where they began, alone or beside busy loops.
ALLOCATOR_TUNABLES = "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1"
# The smallest block malloc hands out takes 32 bytes, and the drivers take every
# path at least 500 times, so one block kept on any path comes to 16 KiB or more.
HEAP_SLACK_BYTES = 4096
# Resident memory also jumps by pages when the allocator lays chunks out anew,
# more often on a loaded machine; a leak makes it grow in every interval instead.
# The median of the intervals' growth is a slope that a few such jumps do not move:
# at most a page per interval.
RSS_MEDIAN_GROWTH_KIB = 4
# Python 3's release build counts no references: the leak driver's "refs" there are
# the objects its allocator holds, among them caches that fill during the first
# intervals (measured: 40 to 600 blocks, and 80 bytes of heap per sample for the
# first six, however many rounds an interval holds). From the middle sample on
# they still creep up now and then (a dict or cache growing a step: 10 to 25 in
# all over ten intervals, as many with 2,000 rounds an interval as with 500), while
# one object kept on any of the driver's 11 paths adds 45 or more in every interval
# of 500 rounds. So the median of the settled intervals' growth is judged, as the
# resident size is.
SETTLED_OBJECT_MEDIAN_GROWTH = 4


def driver_environment():
    """This process's environment, with malloc keeping no blocks for itself."""
    environment = dict(os.environ)
    given = environment.get("GLIBC_TUNABLES")
    environment["GLIBC_TUNABLES"] = given + ":" + ALLOCATOR_TUNABLES if given else ALLOCATOR_TUNABLES
    return environment


def assert_holds_steady(test, report, settling=False, resident=True):
    """With settling (Python 3's release build), objects and heap are judged from the
    middle sample on. Without resident, the resident size is not judged: under
    AddressSanitizer freed blocks wait in its quarantine (16 MiB in scripts/sanitize),
    so it grows by design until that fills."""
    samples = report["samples"]
    test.assertGreaterEqual(len(samples["refs"]), 3, "too few samples for a trend")
    exact = ("threads", "fds") if settling else ("refs", "threads", "fds")
    for kind in exact:
        values = samples[kind]
        test.assertEqual(values, [values[0]] * len(values),
                         "%s over the rounds (%d rounds apart)" % (kind, report["rounds_per_interval"]))
    heap = samples["heap"]
    if settling:
        objects = samples["refs"]
        settled = objects[len(objects) // 2:]
        growth = [after - before for before, after in zip(settled, settled[1:])]
        test.assertLessEqual(statistics.median(growth), SETTLED_OBJECT_MEDIAN_GROWTH,
                             "objects held, from the first sample: %s" % [value - objects[0] for value in objects])
        heap = heap[len(heap) // 2:]
    test.assertLessEqual(heap[-1] - heap[0], HEAP_SLACK_BYTES,
                         "bytes of heap in use, from the first sample: %s"
                         % [value - heap[0] for value in heap])
    if not resident:
        return
    rss = samples["rss_kib"]
    growth = [after - before for before, after in zip(rss, rss[1:])]
    test.assertLessEqual(statistics.median(growth), RSS_MEDIAN_GROWTH_KIB,
                         "resident KiB added in each interval: %s" % growth)
