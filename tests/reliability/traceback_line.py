# Shared by the leak drivers (Python 2): where in tarvex's script an import failed.


def tarvex_line(traceback):
    """The script line of tarvex's entry in a traceback, or -1 when it has none."""
    line = -1
    while traceback is not None:
        if traceback.tb_frame.f_code.co_filename == "tarvex":
            line = traceback.tb_lineno
        traceback = traceback.tb_next
    return line
