"""What refmatch should find, computed from the definitions with numpy alone
(no image library), so that the program's smoothing and matching are checked
against something that does not share their code.

Pictures are H x W x 3 arrays of uint8; the channel order does not matter as
long as photo and reference use the same one.
"""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

TAPS = 11
SIGMA = 2.0


def gaussian_weights(taps=TAPS, sigma=SIGMA):
    offsets = np.arange(taps) - (taps - 1) / 2
    weights = np.exp(-offsets ** 2 / (2 * sigma ** 2))
    return weights / weights.sum()


def smooth(picture):
    """The 11 x 11 Gaussian (sigma 2), applied along rows and then columns,
    with the edge pixels repeated outward, rounded back to 8 bits."""
    weights = gaussian_weights()
    radius = TAPS // 2
    height, width = picture.shape[:2]
    padded = np.pad(picture.astype(np.float64), ((radius, radius), (radius, radius), (0, 0)), mode="edge")
    rows = sum(weights[k] * padded[:, k:k + width] for k in range(TAPS))
    both = sum(weights[k] * rows[k:k + height] for k in range(TAPS))
    return np.floor(both + 0.5).clip(0, 255).astype(np.uint8)


def box_sums(picture, height, width):
    """Per channel, the sum over every height x width window (top-left corner
    indexed), from a summed-area table; exact for 8-bit pixels in float64."""
    table = np.zeros((picture.shape[0] + 1, picture.shape[1] + 1, picture.shape[2]))
    table[1:, 1:] = picture.cumsum(axis=0).cumsum(axis=1)
    return table[height:, width:] - table[:-height, width:] - table[height:, :-width] + table[:-height, :-width]


def correlation_map(image, template):
    """Normalized correlation coefficient for every placement of the template's
    top-left corner: each channel's mean taken out of the window and of the
    template separately, the sums running over all three channels."""
    image = image.astype(np.float64)
    template = template.astype(np.float64)
    template_height, template_width = template.shape[:2]
    map_height = image.shape[0] - template_height + 1
    map_width = image.shape[1] - template_width + 1
    centred_template = template - template.mean(axis=(0, 1))

    # The centred template sums to zero per channel, so the window's own mean
    # drops out of the products. One template row at a time, every placement at once.
    products = np.zeros((map_height, map_width))
    for dy in range(template_height):
        rows = sliding_window_view(image[dy:dy + map_height], template_width, axis=1)
        products += np.einsum("yxcw,wc->yx", rows, centred_template[dy])

    count = template_height * template_width
    window_sum = box_sums(image, template_height, template_width)
    window_squares = box_sums(image * image, template_height, template_width)
    window_spread = (window_squares - window_sum ** 2 / count).sum(axis=2)
    template_spread = (centred_template ** 2).sum()
    return products / np.sqrt(window_spread * template_spread)


def best_match(photo, reference):
    """(best value, (x, y) of its placement, the whole map) for the smoothed
    photo searched for the reference; the first maximum in row order wins."""
    values = correlation_map(smooth(photo), reference)
    y, x = np.unravel_index(np.argmax(values), values.shape)
    return float(values[y, x]), (int(x), int(y)), values
