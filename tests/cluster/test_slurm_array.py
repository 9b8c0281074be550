"""The README's Slurm job-array recipe, on a one-node Slurm of this machine's
Slurm 22.05: slurmctld, slurmd and a munged of their own (a key made for the
test, the socket in the node's own /run) in a machine of its own network
namespace (tests/cluster/machines.py), with tarvex installed in its /usr/local.
The list cut into chunks, one array task each, and the results concatenated in
the chunks' order give a single run's output; nothing is left running.

The recipe's numbers are scaled down with the cluster's MaxArraySize (5 here,
1001 by default): at most MaxArraySize - 1 chunks, fewer tasks at once than
there are chunks."""
import os
import subprocess
import tempfile
import unittest

from .machines import (CLEAN_ENV, Machine, install_tarvex, namespace_skip_reason, processes_naming,
                       remove_folder, sanitizer_environment, single_run, wait_until)
from .pair_lists import failures, write_pair_list

PROGRAMS = (("/usr/sbin/slurmctld", "slurmctld"), ("/usr/sbin/slurmd", "slurmd"),
            ("/usr/bin/sbatch", "slurm-client"), ("/usr/sbin/munged", "munge"), ("/usr/sbin/mungekey", "munge"),
            ("/usr/bin/nsenter", "util-linux"), ("/usr/sbin/ip", "iproute2"))
NODE = "tarvex-node"
# The node's address on its own network: glibc's getaddrinfo with AI_ADDRCONFIG
# (Slurm's name lookups) finds no IPv4 network where 127.0.0.1 is the only address.
ADDRESS = "127.0.0.21"
MAX_ARRAY_SIZE = 5

# Tasks start at the next second after a submission or an end (batch_sched_delay
# 0, not 3 s later), and `sbatch --wait` looks every 2 s: it waits 4 times longer
# each time while that stays below half of MinJobAge, which keeps a finished task 5 s.
SLURM_CONF = """\
ClusterName=tarvex
SlurmctldHost={node}({address})
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=/run/munge/munge.socket.2
StateSaveLocation={folder}/state
SlurmdSpoolDir={folder}/spool
SlurmctldPidFile={folder}/slurmctld.pid
SlurmdPidFile={folder}/slurmd.pid
SlurmctldLogFile={folder}/slurmctld.log
SlurmdLogFile={folder}/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
MaxArraySize={max_array_size}
MinJobAge=5
ReturnToService=2
MailProg=/bin/true
NodeName={node} NodeAddr={address} CPUs=4 State=UNKNOWN
PartitionName=main Nodes={node} Default=YES MaxTime=INFINITE State=UP
"""

# The node at start: its network up, its own /run (munged's socket) and /etc/hosts,
# tarvex installed; then its daemons, munged first.
NODE_SCRIPT = """\
ip link set lo up
ip addr add {address}/32 dev lo
mount -t tmpfs -o mode=0755 tarvex-run /run
mkdir -m 0755 /run/munge
mount --bind {folder}/hosts /etc/hosts
mount --bind {usr_local} /usr/local
/usr/sbin/munged -F --key-file={folder}/munge.key --log-file={folder}/munged.log --seed-file={folder}/munged.seed &
tries=0
until [ -S /run/munge/munge.socket.2 ]; do
  tries=$((tries + 1)); [ $tries -le 1000 ] || {{ echo "munged made no socket" >&2; exit 1; }}
  sleep 0.01
done
/usr/sbin/slurmctld -D -f {folder}/slurm.conf &
/usr/sbin/slurmd -D -f {folder}/slurm.conf &
wait
"""

# The README's recipe, its numbers scaled (1000 chunks there, 100 tasks at once,
# --cpus-per-task=8); the status is sbatch's, the highest of the tasks'.
TASK_SCRIPT = """\
#!/bin/sh
exec tarvex -j "$SLURM_CPUS_PER_TASK" --pairs "$(printf chunk_%04d "$SLURM_ARRAY_TASK_ID")"
"""
RECIPE = """\
split -d -a 4 -l $(( ($(wc -l < pairs.txt) + {most} - 1) / {most} )) pairs.txt chunk_
chunks=$(ls chunk_* | wc -l)
sbatch --wait --array=0-$((chunks - 1))%{at_once} --cpus-per-task=2 \\
    --output=scores_%4a.txt --error=errors_%4a.txt tarvex-chunk.sh
status=$?
cat scores_*.txt > scores.txt
cat errors_*.txt > errors.txt
exit $status
"""
MOST_CHUNKS = MAX_ARRAY_SIZE - 1
AT_ONCE = 2


class SlurmArray(unittest.TestCase):
    def setUp(self):
        reason = namespace_skip_reason(*PROGRAMS, net=True)
        if reason:
            self.skipTest(reason)
        if not os.path.ismount("/sys/fs/cgroup"):
            # slurmd's start needs its cgroup plugin, even with proctrack/linuxproc and
            # task/none: without one it ends at once (a chroot, a container without cgroups).
            self.skipTest("no cgroup file system on /sys/fs/cgroup, which slurmd needs")
        self.folder = tempfile.mkdtemp(prefix="tarvex-slurm-")
        self.addCleanup(remove_folder, self.folder)
        usr_local = install_tarvex(os.path.join(self.folder, "install"))
        for name in ("state", "spool", "work"):
            os.mkdir(os.path.join(self.folder, name), 0o700)
        self.work = os.path.join(self.folder, "work")
        subprocess.run(["/usr/sbin/mungekey", "--create", "--keyfile", os.path.join(self.folder, "munge.key")],
                       check=True, env=CLEAN_ENV, timeout=30)
        values = dict(node=NODE, address=ADDRESS, folder=self.folder, usr_local=usr_local,
                      max_array_size=MAX_ARRAY_SIZE)
        self.conf = os.path.join(self.folder, "slurm.conf")
        for name, text in (("slurm.conf", SLURM_CONF.format(**values)),
                           ("hosts", "127.0.0.1 localhost\n%s %s\n" % (ADDRESS, NODE)),
                           ("start", NODE_SCRIPT.format(**values))):
            with open(os.path.join(self.folder, name), "w") as f:
                f.write(text)
        self.node = Machine(NODE, ". %s/start" % self.folder, os.path.join(self.folder, "node.log"), net=True)
        self.addCleanup(self.node.stop)
        wait_until(self.node_is_idle, 30, "the node to be idle")

    def environment(self):
        """The submitter's environment, which the tasks get: tarvex as installed.
        The sanitizer run's tarvex needs that run's runtimes: sbatch adds them to
        the tasks' environment alone (SBATCH_EXPORT is its --export)."""
        env = dict(CLEAN_ENV, PATH="/usr/local/bin:/usr/bin:/bin", HOME=self.folder, SLURM_CONF=self.conf)
        sanitizer = sanitizer_environment()
        if sanitizer:
            assert not any("," in value for value in sanitizer.values()), sanitizer
            env["SBATCH_EXPORT"] = ",".join(["ALL"] + ["%s=%s" % item for item in sanitizer.items()])
        return env

    def on_node(self, argv, timeout=30):
        return self.node.run(argv, self.work, capture_output=True, text=True, env=self.environment(),
                             timeout=timeout)

    def node_is_idle(self):
        if not self.node.alive():
            raise AssertionError("the node stopped: %s\n%s" % (self.node.log_text(), self.logs()))
        return self.on_node(["sinfo", "-h", "-o", "%T"]).stdout.strip() == "idle"

    def logs(self):
        texts = []
        for name in ("munged.log", "slurmctld.log", "slurmd.log"):
            path = os.path.join(self.folder, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    texts.append("== %s\n%s" % (name, f.read()))
        return "\n".join(texts)

    def test_an_array_over_the_chunks_gives_a_single_runs_output(self):
        # The limit the recipe keeps below: an index of MaxArraySize is refused.
        refused = self.on_node(["sbatch", "--array=0-%d" % MAX_ARRAY_SIZE, "--wrap", "true"])
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("Invalid job array specification", refused.stderr)

        os.rename(write_pair_list(self.folder)[0], os.path.join(self.work, "pairs.txt"))
        pairs = os.path.join(self.work, "pairs.txt")
        with open(pairs) as f:
            records = len(f.readlines())
        per_chunk = -(-records // MOST_CHUNKS)
        single = single_run(pairs)
        self.assertEqual(single.returncode, 1)
        with open(os.path.join(self.work, "tarvex-chunk.sh"), "w") as f:
            f.write(TASK_SCRIPT)

        recipe = self.on_node(["sh", "-c", RECIPE.format(most=MOST_CHUNKS, at_once=AT_ONCE)], timeout=120)
        self.assertEqual(recipe.returncode, 1, recipe.stdout + recipe.stderr + self.logs())
        self.assertEqual(sorted(name for name in os.listdir(self.work) if name.startswith("scores_")),
                         ["scores_%04d.txt" % task for task in range(MOST_CHUNKS)])
        with open(os.path.join(self.work, "scores.txt")) as f:
            self.assertEqual(f.read(), single.stdout)

        # The failures in the list's order, each naming its chunk and its line there.
        with open(os.path.join(self.work, "errors.txt")) as f:
            spread = failures(f.read())
        expected = failures(single.stderr)
        self.assertEqual(len(expected), 11)
        self.assertEqual([(int(chunk[len("chunk_"):]) * per_chunk + line, reason)
                          for chunk, line, reason in spread],
                         [(line, reason) for _, line, reason in expected])

        # Every task has ended; then nothing of the node is left.
        wait_until(lambda: not any(name in line for line in self.node.processes().values()
                                   for name in ("slurmstepd", "/usr/local/bin/tarvex")),
                   10, "the tasks to end: %s" % self.node.processes())
        self.assertEqual(self.node.stop(), {})
        self.assertEqual(processes_naming(self.folder), {})


if __name__ == "__main__":
    unittest.main()
