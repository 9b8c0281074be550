"""The tarvex command's entry: bin/tarvex (in the source tree) and the installed
<prefix>/bin/tarvex start Python 2.7 and call main(). A command line of two paths
runs in tarvex_command; one with a many-pair option or more paths goes to
tarvex_batch, which the two-path form never imports."""
import sys

import tarvex_command as command


def main(module_folder=None, backend=None):
    """module_folder, backend: the installed command's; by default the build tree's."""
    command.installed = module_folder, backend
    two_path_run = command.parse(sys.argv[1:])
    if two_path_run is not None:
        command.run(*two_path_run)
    import tarvex_batch

    tarvex_batch.main(sys.argv[1:])
