"""bench/timings.png: median time against image size, one line per tool."""
from .peers import floor_key


def plot(pairs, tools, results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from matplotlib.lines import Line2D

    figure, axes = plt.subplots(figsize=(10, 6.2))
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    shown = []
    for index, tool in enumerate(tools):
        colour = colours[index % len(colours)]
        width = 2.6 if tool.key == "tarvex" else 1.4
        drawn = False
        for kind, style, marker in (("png", "-", "o"), ("jpg", "--", "s")):
            points = [(p.pixels / 1e6, results[p.label][tool.key].median_ms) for p in pairs
                      if p.kind == kind and results[p.label][tool.key].ok]
            if points:
                xs, ys = zip(*sorted(points))
                axes.plot(xs, ys, style, marker=marker, color=colour, linewidth=width)
                drawn = True
        photos = [(p.pixels / 1e6, results[p.label][tool.key].median_ms) for p in pairs
                  if p.kind == "photo" and results[p.label][tool.key].ok]
        if photos:
            xs, ys = zip(*photos)
            axes.scatter(xs, ys, marker="x", color=colour)
            drawn = True
        if drawn:
            shown.append(Line2D([], [], color=colour, linewidth=width, label=tool.name))
    # The floor the targets measure against: Python 2.7's start plus the lean decode+scale.
    py2 = floor_key(tools)
    floor_drawn = False
    for kind, marker in (("png", "o"), ("jpg", "s")):
        points = [(p.pixels / 1e6, results[p.label][py2].median_ms + results[p.label]["lean"].median_ms)
                  for p in pairs if p.kind == kind and results[p.label][py2].ok and results[p.label]["lean"].ok]
        if points:
            xs, ys = zip(*sorted(points))
            axes.plot(xs, ys, ":", marker=marker, color="black", linewidth=1.2, markerfacecolor="none")
            floor_drawn = True
    if floor_drawn:
        start = next(t.name for t in tools if t.key == py2).replace(" -c pass", "")
        shown.append(Line2D([], [], color="black", linestyle=":", label="floor: %s + lean decode+scale" % start))
    kinds = [Line2D([], [], color="grey", linestyle="-", marker="o", label="synthetic PNG"),
             Line2D([], [], color="grey", linestyle="--", marker="s", label="synthetic JPEG"),
             Line2D([], [], color="grey", linestyle="none", marker="x", label="photographs")]
    tools_legend = axes.legend(handles=shown, fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0),
                               title="tool")
    axes.add_artist(tools_legend)
    axes.legend(handles=kinds, fontsize=8, loc="lower left", bbox_to_anchor=(1.01, 0.0), title="input")
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("pixels of the larger image (millions)")
    axes.set_ylabel("median wall time (ms)")
    axes.set_title("Two images to one SSIM score: time against image size")
    axes.grid(True, which="both", alpha=0.3)
    figure.savefig(path, dpi=110, bbox_inches="tight", bbox_extra_artists=[tools_legend])
    plt.close(figure)
