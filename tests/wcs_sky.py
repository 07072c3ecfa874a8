"""Sky positions from a FITS file's world coordinate system, computed by astropy.

Usage: wcs_sky.py FILE.fits < pixels; each input line "x y" is a pixel in the FITS
convention (the first pixel is 1, 1); each output line "ra dec" in degrees."""
import sys
import warnings

import numpy as np
from astropy.io import fits
from astropy.wcs import WCS

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # astropy notes the MJD it derives from DATE-OBS
    wcs = WCS(fits.getheader(sys.argv[1]))
pixels = np.loadtxt(sys.stdin, ndmin=2)
for ra, dec in wcs.all_pix2world(pixels, 1):
    print(repr(float(ra)), repr(float(dec)))
