"""The targets tarvex is held to, checked against the measurements."""
from .peers import floor_key


# Targets for tarvex.
REFERENCE_SPEEDUP = 30.0
FFMPEG_SPEEDUP = 5.0
FLOOR_FACTOR = 1.5
RSS_LIMIT_MIB = 25.0


def check_targets(pairs, tools, results):
    """Each target: (title, holds or None when unmeasured, detail lines, worst pair)."""
    targets = []
    py2 = floor_key(tools)

    def speed_target(title, peer, factor, scope):
        ratios = []
        for pair in scope:
            row = results[pair.label]
            if row["tarvex"].ok and row[peer].ok:
                ratios.append((row[peer].median_ms / row["tarvex"].median_ms, pair))
        if not ratios:
            return (title, None, ["not measured: tarvex or the peer failed on every pair"], None)
        worst, pair = min(ratios, key=lambda r: r[0])
        detail = []
        for ratio, p in ratios:
            row = results[p.label]
            # How fast the floor itself is against the peer: the most any tool could reach.
            if row[py2].ok and row["lean"].ok:
                reach = row[peer].median_ms / (row[py2].median_ms + row["lean"].median_ms)
                detail.append("%s: %.1fx (the floor: %.1fx)" % (p.label, ratio, reach))
            else:
                detail.append("%s: %.1fx" % (p.label, ratio))
        holds = len(ratios) == len(scope) and worst >= factor
        return (title, holds, ["lowest %.1fx on %s" % (worst, pair.label)] + detail, pair)

    scope = [p for p in pairs if p.in_speed_scope]
    targets.append(speed_target("whole job >= %gx faster than the reference (images up to 1024x1024)"
                                % REFERENCE_SPEEDUP, "reference", REFERENCE_SPEEDUP, scope))
    targets.append(speed_target("whole job >= %gx faster than FFmpeg (images up to 1024x1024)" % FFMPEG_SPEEDUP,
                                "ffmpeg", FFMPEG_SPEEDUP, scope))

    factors = []
    for pair in pairs:
        row = results[pair.label]
        if row["tarvex"].ok and row[py2].ok and row["lean"].ok:
            floor = row[py2].median_ms + row["lean"].median_ms
            factors.append((row["tarvex"].median_ms / floor, floor, pair))
    title = "within %gx of the floor (%s + lean decode+scale), every pair" % (
        FLOOR_FACTOR, next(t.name for t in tools if t.key == py2))
    if factors:
        worst, floor, pair = max(factors, key=lambda f: f[0])
        detail = []
        for f, fl, p in factors:
            row = results[p.label]
            text = "%s: %.2fx of %.1f ms" % (p.label, f, fl)
            if row["lean2"].ok:
                text += " (with the decodes on two threads the floor is %.1f ms)" % (
                    row[py2].median_ms + row["lean2"].median_ms)
            detail.append(text)
        targets.append((title, len(factors) == len(pairs) and worst <= FLOOR_FACTOR,
                        ["highest %.2fx on %s" % (worst, pair.label)] + detail, pair))
    else:
        targets.append((title, None, ["not measured: tarvex or a floor failed on every pair"], None))

    peaks = [(results[p.label]["tarvex"].rss_mib, p) for p in pairs if results[p.label]["tarvex"].ok]
    title = "peak RSS <= %g MiB, every pair" % RSS_LIMIT_MIB
    if peaks:
        worst, pair = max(peaks, key=lambda r: r[0])
        over = ["%s: %.1f MiB" % (p.label, r) for r, p in peaks if r > RSS_LIMIT_MIB]
        targets.append((title, len(peaks) == len(pairs) and worst <= RSS_LIMIT_MIB,
                        ["highest %.1f MiB on %s" % (worst, pair.label)] + over, pair))
    else:
        targets.append((title, None, ["not measured: tarvex failed on every pair"], None))
    return targets
