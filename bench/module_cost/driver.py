# One process of the module-cost benchmark: installs stand-in libraries that do
# no image work, then imports the module named on the command line (or nothing).
#   python2.7 driver.py BUILD_DIR MODULE|- IMG1 IMG2
import sys
import types

build_dir, module = sys.argv[1], sys.argv[2]
sys.path[:0] = [build_dir, sys.path[0]]
sys.argv = [sys.argv[0]] + sys.argv[3:]

cv2 = types.ModuleType("cv2")
cv2.imread = lambda path: path
cv2.resize = lambda image, size: image
skimage = types.ModuleType("skimage")
skimage.measure = types.ModuleType("skimage.measure")
skimage.measure.compare_ssim = lambda a, b, multichannel=False: 0.5
sys.modules.update({"cv2": cv2, "skimage": skimage, "skimage.measure": skimage.measure})

if module != "-":
    __import__(module)
