import sys
import cv2
from skimage.measure import compare_ssim

img_file_1 = sys.argv[1]
img_file_2 = sys.argv[2]

im_inp_1 = cv2.imread(img_file_1)
im_inp_2 = cv2.imread(img_file_2)

im_resize_1 = cv2.resize(im_inp_1, (256, 256))
im_resize_2 = cv2.resize(im_inp_2, (256, 256))

ssim = compare_ssim(im_resize_1, im_resize_2, multichannel=True)
print ssim
