"""The backend's stand-in for scikit-image: only skimage.measure.compare_ssim."""
