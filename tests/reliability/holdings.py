"""Checks on what a leak driver's process held at evenly spaced points of its
rounds (memory_use.py takes the samples)."""
import statistics

# Measured with thousands of rounds, on an idle machine and one loaded three times
# over: the heap in use stays within a few hundred bytes of where it began. The
# smallest block malloc hands out takes 32 bytes, and the drivers take every path
# at least 500 times, so one block kept on any path comes to 16 KiB or more.
HEAP_SLACK_BYTES = 4096
# Resident memory also jumps by pages when the allocator gives a thread another
# arena or lays chunks out anew, more often on a loaded machine; a leak makes it
# grow in every interval instead. The median of the intervals' growth is a slope
# that a few such jumps do not move: at most a page per interval.
RSS_MEDIAN_GROWTH_KIB = 4


def assert_holds_steady(test, report):
    samples = report["samples"]
    test.assertGreaterEqual(len(samples["refs"]), 3, "too few samples for a trend")
    for kind in ("refs", "threads", "fds"):
        values = samples[kind]
        test.assertEqual(values, [values[0]] * len(values),
                         "%s over the rounds (%d rounds apart)" % (kind, report["rounds_per_interval"]))
    heap = samples["heap"]
    test.assertLessEqual(heap[-1] - heap[0], HEAP_SLACK_BYTES,
                         "bytes of heap in use, from the first sample: %s"
                         % [value - heap[0] for value in heap])
    rss = samples["rss_kib"]
    growth = [after - before for before, after in zip(rss, rss[1:])]
    test.assertLessEqual(statistics.median(growth), RSS_MEDIAN_GROWTH_KIB,
                         "resident KiB added in each interval: %s" % growth)
