"""scripts/package: the Debian packages build (dpkg-buildpackage, reusing the
build tree's OpenCV): python3-tarvex (the module and backend for Python 3), tarvex
(for Python 2.7) and tarvex-common (the command, which both depend on). lintian
finds no error and no warning beyond those its overrides accept; each package
holds its part of the install layout with the project's version and the libraries
dpkg-shlibdeps found; python3-tarvex and tarvex-common depend on nothing a Debian
12 without Debian 11's suite lacks; their files, unpacked, do the job; and
installed together in a throwaway root, used as root and purged, they leave no
file behind."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import sanitizers
from backend.runner import ROOT, build_dir
from install.test_install import project_version

TOOLS = ("dpkg-buildpackage", "dh", "lintian")
SAMPLES = ("landscape.png", "landscape-evening.jpg")
PACKAGES = ("python3-tarvex", "tarvex", "tarvex-common")
PYTHON3_SUFFIX = ".cpython-311-x86_64-linux-gnu.so"
# What each package holds, at least.
LAYOUT = {
    "python3-tarvex": ["/usr/lib/python3/dist-packages/tarvex" + PYTHON3_SUFFIX,
                       "/usr/lib/python3/dist-packages/tarvex.pth",
                       "/usr/lib/tarvex/python3/cv2" + PYTHON3_SUFFIX,
                       "/usr/lib/tarvex/python3/cv2-codecs.so",
                       "/usr/lib/tarvex/python3/skimage/measure" + PYTHON3_SUFFIX,
                       "/usr/lib/tarvex/python3/tarvex_draw" + PYTHON3_SUFFIX,
                       "/usr/lib/tarvex/tarvex-python3",
                       "/usr/share/doc/python3-tarvex/copyright"],
    "tarvex": ["/usr/lib/python2.7/dist-packages/tarvex.so",
               "/usr/lib/python2.7/dist-packages/tarvex.pth", "/usr/lib/tarvex/python2.7/cv2.so",
               "/usr/lib/tarvex/python2.7/cv2-codecs.so",
               "/usr/lib/tarvex/python2.7/skimage/measure.so", "/usr/lib/tarvex/tarvex-python2.7",
               "/usr/share/doc/tarvex/copyright"],
    "tarvex-common": ["/usr/lib/tarvex/tarvex_cli/main.py",
                      "/usr/share/man/man1/tarvex.1.gz", "/usr/share/doc/tarvex-common/copyright",
                      "/usr/share/doc/tarvex-common/examples/landscape.png"],
}


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def deb_files(deb):
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                             check=True).stdout
    return {line.split()[5].lstrip(".") for line in listing.splitlines()}


def unsatisfied_on_debian_12(depends, ours):
    """The dependencies (or groups of alternatives) of a Depends field that no
    version of Debian 12's suites (bookworm, its updates and security suites, as
    this machine's apt lists know them) nor a package in `ours` satisfies."""
    import apt_pkg

    apt_pkg.init()
    cache = apt_pkg.Cache(None)
    missing = []
    for alternatives in apt_pkg.parse_depends(depends):
        def satisfied(name, version, relation):
            if name in ours:
                return True
            if name not in cache:
                return False
            for candidate in cache[name].version_list:
                suites = [f.codename for f, _ in candidate.file_list]
                if any(suite == "bookworm" or suite.startswith("bookworm-") for suite in suites) and \
                        (not relation or apt_pkg.check_dep(candidate.ver_str, relation, version)):
                    return True
            return False

        if not any(satisfied(*alternative) for alternative in alternatives):
            missing.append(alternatives)
    return missing


@unittest.skipIf([tool for tool in TOOLS if not shutil.which(tool)],
                 "needs dpkg-dev, debhelper and lintian (scripts/setup --test installs them)")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dist = tempfile.mkdtemp(prefix="tarvex-dist-")
        # The package is built as a user builds it: the sanitizer runtimes a sanitized
        # run of the suite preloads are not part of that.
        env = sanitizers.environment_without()
        env["TARVEX_DIST_DIR"] = cls.dist
        opencv = os.path.join(build_dir(), "opencv", "install")
        if os.path.isdir(opencv):
            env["TARVEX_OPENCV_PREFIX"] = os.path.realpath(opencv)
        cls.built = subprocess.run([os.path.join(ROOT, "scripts", "package")], env=env,
                                   capture_output=True, text=True, timeout=1800)
        cls.debs = {}
        for package in PACKAGES:
            names = [n for n in os.listdir(cls.dist) if re.match(re.escape(package) + r"_[^_]+_[^_]+\.deb$", n)]
            if len(names) == 1:
                cls.debs[package] = os.path.join(cls.dist, names[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dist)

    # One test on one build: each test of a class can run in a process of its own,
    # and each would build the package again.
    def test_the_packages_build_pass_lintian_and_do_the_job(self):
        self.assertEqual(self.built.returncode, 0, self.built.stderr[-3000:])
        self.assertEqual(sorted(self.debs), sorted(PACKAGES), os.listdir(self.dist))
        with self.subTest("lintian"):
            # The warnings accepted are overridden, each with why, in debian/*.lintian-overrides.
            # lintian leaves files of its own (mldbm-elf-*) in TMPDIR: one of the test's.
            scratch = tempfile.mkdtemp(prefix="tarvex-lintian-")
            self.addCleanup(shutil.rmtree, scratch)
            out = subprocess.run(["lintian", "--fail-on", "error,warning"] + list(self.debs.values()),
                                 capture_output=True, text=True, env=dict(os.environ, TMPDIR=scratch))
            self.assertEqual((out.returncode, re.findall(r"^[EW]: .*", out.stdout, re.M)), (0, []), out.stdout)
        with self.subTest("version, dependencies and layout"):
            self.check_version_layout_and_dependencies()
        with self.subTest("Python 3's packages need nothing beyond Debian 12"):
            self.check_python3_needs_only_debian_12()
        with self.subTest("the unpacked files"):
            self.check_the_unpacked_files_do_the_job()
        for packages in (("python3-tarvex", "tarvex-common"), PACKAGES):
            with self.subTest("installed, used as root and purged in a throwaway root", packages=packages):
                self.check_a_purge_leaves_no_file_behind(packages)

    def check_version_layout_and_dependencies(self):
        for package, deb in self.debs.items():
            self.assertEqual(deb_field(deb, "Version"), project_version())
            files = deb_files(deb)
            for path in LAYOUT[package]:
                self.assertIn(path, files, package)
            # Compiled files are made by postinst and removed by prerm, never shipped.
            self.assertEqual([f for f in files if f.endswith((".pyc", ".pyo"))], [], package)
        depends = {package: [d.strip().split()[0] for d in deb_field(deb, "Depends").split(",")]
                   for package, deb in self.debs.items()}
        # The interpreters are declared (Python 3's by dh_python3); the libraries come
        # from dpkg-shlibdeps; the command is the shared package's.
        for package, needed in (("tarvex", ("python2.7", "tarvex-common")),
                                ("python3-tarvex", ("python3", "tarvex-common"))):
            for name in needed + ("libc6", "libpng16-16", "libjpeg62-turbo", "libstdc++6"):
                self.assertIn(name, depends[package], package)
        self.assertIn("python3:any", depends["tarvex-common"])
        # No file is in two packages: they install together.
        owners = {}
        for package, deb in self.debs.items():
            for path in deb_files(deb):
                if not path.endswith("/"):
                    self.assertNotIn(path, owners, (package, owners.get(path)))
                    owners[path] = package

    def check_python3_needs_only_debian_12(self):
        for package in ("python3-tarvex", "tarvex-common"):
            depends = deb_field(self.debs[package], "Depends")
            self.assertNotRegex(depends, r"\bpython2", package)
            self.assertEqual(unsatisfied_on_debian_12(depends, PACKAGES), [], package)

    def check_the_unpacked_files_do_the_job(self):
        pair = [os.path.join(ROOT, "samples", name) for name in SAMPLES]
        env = {name: value for name, value in os.environ.items() if not name.startswith(("PYTHON", "TARVEX_"))}
        expected = subprocess.run([os.path.join(ROOT, "bin", "tarvex")] + pair, capture_output=True, text=True,
                                  env=dict(env, TARVEX_BUILD_DIR=build_dir())).stdout
        self.assertRegex(expected, r"^0\.\d+\n$")
        for package in ("tarvex", "python3-tarvex"):
            root = tempfile.mkdtemp(prefix="tarvex-unpacked-")
            self.addCleanup(shutil.rmtree, root)
            for deb in (self.debs[package], self.debs["tarvex-common"]):
                subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
            # The command for the package's interpreter (installed, update-alternatives
            # makes /usr/bin/tarvex one of them).
            command = "tarvex-python2.7" if package == "tarvex" else "tarvex-python3"
            out = subprocess.run([os.path.join(root, "usr", "lib", "tarvex", command)] + pair,
                                 capture_output=True, text=True, env=env, cwd=root)
            self.assertEqual((out.returncode, out.stdout, out.stderr), (0, expected, ""), package)
            if package == "python3-tarvex":
                # Python 3 without the machine's packages, its site folder the unpacked
                # one: the module, and the backend through the .pth file.
                site = os.path.join(root, "usr", "lib", "python3", "dist-packages")
                out = subprocess.run(["/usr/bin/python3", "-S", "-c",
                                      "import site, sys; site.addsitedir(sys.argv.pop(1)); import tarvex",
                                      site] + pair, capture_output=True, text=True, env=env, cwd=root)
                self.assertEqual((out.returncode, out.stdout, out.stderr), (0, expected, ""), package)

    def check_a_purge_leaves_no_file_behind(self, packages):
        if not can_make_a_throwaway_root():
            self.skipTest("needs root and overlayfs in a private mount namespace")
        debs = tempfile.mkdtemp(prefix="tarvex-debs-")
        self.addCleanup(shutil.rmtree, debs)
        for package in packages:
            shutil.copy(self.debs[package], os.path.join(debs, package + ".deb"))
        base = tempfile.mkdtemp(prefix="tarvex-root-")  # the tmpfs goes with the namespace
        self.addCleanup(os.rmdir, base)
        out = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-ec", THROWAWAY_ROOT,
                              "sh", base, debs] + list(packages),
                             capture_output=True, text=True, timeout=900)
        if out.returncode == 77:
            self.skipTest("apt could not install python2 in the throwaway root: " + out.stderr[-500:])
        self.assertEqual(out.returncode, 0, out.stderr[-3000:])
        # Files made by the install, the runs and the purge that are still there
        # (python2, which apt leaves until autoremove, was installed before).
        # update-alternatives: Python 2.7's command where its package is installed.
        expected = ["command /usr/lib/tarvex/tarvex-python%s" % ("2.7" if "tarvex" in packages else "3"),
                    "score 0.30481669528651584"]
        if "tarvex" in packages:
            expected.append("python2.7 0.30481669528651584")
        expected += ["python3 0.30481669528651584", "formatted"]
        self.assertEqual(out.stdout.splitlines(), expected)


def can_make_a_throwaway_root():
    if os.geteuid() != 0 or not all(shutil.which(tool) for tool in ("unshare", "chroot", "script")):
        return False
    with open("/proc/filesystems") as f:
        if "overlay" not in f.read().split():
            return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


# A copy of this machine's root whose writes go to a tmpfs (an overlay of /, in a
# private mount namespace); in it, python2 first where the Python 2.7 package is
# among those given (after the folders), else apt left with Debian 12's suites
# alone, and the machine's own tarvex packages purged; then the packages installed,
# the command and each module's import run and the man page read as root, and the
# packages purged. Prints the file /usr/bin/tarvex leads to, the scores, that the
# man page was formatted into man-db's cache, and every file that the overlay holds
# since python2 and the machine's root has not; exits 77 when apt cannot install
# python2 (no network).
THROWAWAY_ROOT = r'''
base=$1 debs=$2
shift 2
mount -t tmpfs tmpfs "$base"
mkdir "$base/upper" "$base/work" "$base/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
for folder in proc sys dev dev/pts; do mount --bind "/$folder" "$base/root/$folder"; done
for folder in run tmp; do mount -t tmpfs tmpfs "$base/root/$folder"; done
mount --bind "$debs" "$base/root/mnt"
in_root() {
    chroot "$base/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive MANPAGER=cat "$@"
}
files_since() {
    (cd "$base/upper" && find . -mindepth 1 ! -type d | sort)
}
installing="" python2=""
for package; do
    installing="$installing /mnt/$package.deb"
    [ "$package" != tarvex ] || python2=yes
done
if [ -n "$python2" ]; then
    in_root apt-get install -y -q python2 >&2 || exit 77
else
    # Debian 12's suites alone: apt forgets Debian 11's, which scripts/setup added.
    rm -f "$base/root/etc/apt/sources.list.d/tarvex.sources"
    if grep -rqs bullseye "$base/root/etc/apt/sources.list" "$base/root/etc/apt/sources.list.d"; then
        echo "Debian 11 is still among apt's sources" >&2
        exit 1
    fi
fi
# A tarvex the machine has installed is not part of what the test looks at.
in_root dpkg --purge tarvex python3-tarvex tarvex-common >&2
files_since > "$base/before"
in_root apt-get install -y -q $installing >&2
examples=/usr/share/doc/tarvex-common/examples
echo "command $(in_root readlink -f /usr/bin/tarvex)"
echo "score $(in_root tarvex $examples/landscape.png $examples/rings.png)"
for package; do
    [ "$package" != tarvex ] ||
        echo "python2.7 $(in_root python2.7 -c "import tarvex" $examples/landscape.png $examples/rings.png)"
done
echo "python3 $(in_root python3 -c "import tarvex" $examples/landscape.png $examples/rings.png)"
in_root script -qc "man tarvex" /dev/null > /dev/null
[ -e "$base/upper/var/cache/man/cat1/tarvex.1.gz" ] && echo formatted
in_root apt-get purge -y -q "$@" >&2
files_since > "$base/after"
comm -13 "$base/before" "$base/after" | while read -r path; do
    path=${path#.}
    case $path in
        # man-db's marks of its cache folders: a fresh Debian 12 has its folders of
        # each language unmarked, and man-db marks them during the run
        /var/cache/man/*CACHEDIR.TAG) continue ;;
    esac
    if [ -c "$base/upper$path" ]; then
        echo "removed $path"
    elif [ ! -e "$path" ] && [ ! -L "$path" ]; then
        echo "left $path"
    fi
done
'''


if __name__ == "__main__":
    unittest.main()
