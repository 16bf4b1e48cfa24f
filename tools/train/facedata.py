"""Training and validation samples for the portrait detector, letterboxed exactly as the detector does it.

Every sample ends as the detector sees a frame: an RGB picture at frame resolution is converted to I420
(BT.601 limited range), scaled with libyuv's bilinear I420 scaling to fit 128 x 128, converted back to
R, G, B bytes and pasted centred on grey 114. Boxes, landmarks and ignore regions follow into
letterbox pixels.

Sources (paths relative to the faces folder):
  images/      real frames with labelled faces (labels.txt, ignore.txt)
  backgrounds/ frames without faces
  crops/       80 x 80 face crops with box and landmarks, composited onto backgrounds
  hands/       hand crops, pasted as hard negatives
"""
import ctypes
import math
import os
import random

import cv2
import numpy as np

cv2.setNumThreads(1)
INPUT = 128
GREY = 114
FLIP_LANDMARKS = [2, 3, 0, 1, 4, 5, 8, 9, 6, 7]  # x/y pairs after a horizontal flip: eyes and mouth corners swap
# Recipe switches (probabilities); train.py sets them from its options.
ROTATE = 0.3        # real frames turned in-plane by up to ROTATE_MAX degrees
ROTATE_MAX = 45.0
ZOOM_OUT = 0.18     # share of samples that are mosaics or shrunk frames of real pictures
LOW_LIGHT = 0.15
MOTION_BLUR = 0.08
MINED = 0.0         # share of real frames cut around one of the network's false detections (MINED_FILE)
MINED_FILE = None

_yuv = ctypes.CDLL("libyuv.so.0")
_u8p = ctypes.POINTER(ctypes.c_uint8)


def _ptr(a, offset=0):
    return ctypes.cast(a.ctypes.data + offset, _u8p)


def rgb_to_i420(rgb):
    """RGB (H x W x 3) to one contiguous I420 buffer, chroma planes ((W + 1) / 2) x ((H + 1) / 2)."""
    h, w = rgb.shape[:2]
    cw, ch = (w + 1) // 2, (h + 1) // 2
    buf = np.empty(w * h + 2 * cw * ch, np.uint8)
    rgb = np.ascontiguousarray(rgb)
    _yuv.RAWToI420(_ptr(rgb), w * 3, _ptr(buf), w, _ptr(buf, w * h), cw, _ptr(buf, w * h + cw * ch), cw, w, h)
    return buf


def letterbox_geometry(fw, fh):
    scale = np.float32(min(np.float32(INPUT) / np.float32(fh), np.float32(INPUT) / np.float32(fw)))
    sh, sw = int(scale * np.float32(fh)), int(scale * np.float32(fw))
    return float(scale), sw, sh, (INPUT - sw) // 2, (INPUT - sh) // 2


def letterbox_i420(buf, fw, fh, chroma=None):
    """The detector's pre-processing of a contiguous I420 frame whose chroma planes are `chroma` = (width,
    height) (default: half the frame's size rounded down, as in the host's frames and Y4M clips; pictures
    that keep the last column and row of odd sizes have them rounded up): returns the 128 x 128 x 3 picture
    and (scale, padLeft, padTop). Plane by plane, each scaled bilinearly to the scaled picture's size
    (chroma rounded up)."""
    scale, sw, sh, pl, pt = letterbox_geometry(fw, fh)
    cw, ch = chroma if chroma else (fw // 2, fh // 2)
    scw, sch = (sw + 1) // 2, (sh + 1) // 2
    dst = np.empty(sw * sh + 2 * scw * sch, np.uint8)
    u, v = fw * fh, fw * fh + cw * ch
    _yuv.ScalePlane(_ptr(buf), fw, fw, fh, _ptr(dst), sw, sw, sh, 2)
    if cw > 0 and ch > 0:
        _yuv.ScalePlane(_ptr(buf, u), cw, cw, ch, _ptr(dst, sw * sh), scw, scw, sch, 2)
        _yuv.ScalePlane(_ptr(buf, v), cw, cw, ch, _ptr(dst, sw * sh + scw * sch), scw, scw, sch, 2)
    rgb = np.empty((sh, sw, 3), np.uint8)
    _yuv.I420ToRAW(_ptr(dst), sw, _ptr(dst, sw * sh), scw, _ptr(dst, sw * sh + scw * sch), scw, _ptr(rgb), sw * 3,
                   sw, sh)
    out = np.full((INPUT, INPUT, 3), GREY, np.uint8)
    out[pt:pt + sh, pl:pl + sw] = rgb
    return out, (scale, pl, pt)


def letterbox_rgb(rgb):
    """RGB frame (any size) through the detector's I420 path, as portrait_detect feeds a picture (odd sizes
    kept, chroma planes rounded up)."""
    h, w = rgb.shape[:2]
    return letterbox_i420(rgb_to_i420(rgb), w, h, ((w + 1) // 2, (h + 1) // 2))


# ---------------------------------------------------------------------------------------------- labels
def _floats(parts):
    return [float(v) for v in parts]


def read_labels(root):
    """{path: (W, H, faces, ignores)}; a face is 15 floats (box, 10 landmarks, conf)."""
    def parse(fname):
        out = {}
        with open(os.path.join(root, fname)) as f:
            for line in f:
                p = line.split()
                if not p:
                    continue
                n = int(p[3])
                vals = _floats(p[4:4 + 15 * n])
                out[p[0]] = (int(p[1]), int(p[2]), np.array(vals, np.float32).reshape(n, 15))
        return out
    lab, ign = parse("labels.txt"), parse("ignore.txt")
    res = {}
    for k, (w, h, faces) in lab.items():
        res[k] = (w, h, faces, ign.get(k, (w, h, np.zeros((0, 15), np.float32)))[2])
    return res


def read_split(root, name):
    with open(os.path.join(root, name)) as f:
        return [l.split()[0] for l in f if l.strip()]


def read_crops(root):
    out = {}
    with open(os.path.join(root, "crops", "labels.txt")) as f:
        for line in f:
            p = line.split()
            if len(p) < 19:
                continue
            out[p[0]] = (np.array(_floats(p[3:17]), np.float32), int(p[19]) if len(p) > 19 else 0)
    return out


def read_mined(path, paths):
    """[(path, box)] of a false-detection list (tools/train/mine_negatives.py) limited to `paths`."""
    out = []
    with open(path) as f:
        for line in f:
            p = line.split()
            if len(p) >= 5 and p[0] in paths:
                out.append((p[0], np.array(_floats(p[1:5]), np.float64)))
    return out


def read_hands(root):
    out = {"train": [], "val": []}
    with open(os.path.join(root, "hands.txt")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            p = line.split()
            out[p[3]].append(p[0])
    return out


# ----------------------------------------------------------------------------------------- augmentation
def photometric(img, rng):
    """Colour, light, blur, noise and JPEG changes of a picture at the network's resolution."""
    img = img.astype(np.float32)
    if rng.random() < 0.8:  # brightness, contrast, saturation, channel gains
        a = rng.uniform(0.6, 1.4)
        b = rng.uniform(-40, 40)
        img = img * a + b
        if rng.random() < 0.7:
            grey = img.mean(2, keepdims=True)
            img = grey + (img - grey) * rng.uniform(0.3, 1.5)
        if rng.random() < 0.5:
            img = img * np.array([rng.uniform(0.8, 1.2), rng.uniform(0.9, 1.1), rng.uniform(0.8, 1.2)], np.float32)
    nrng = None
    if rng.random() < LOW_LIGHT:  # dim room: gamma or short exposure, then sensor noise that grows with the gain
        img = np.clip(img, 0, 255) / 255.0
        if rng.random() < 0.5:
            img = img ** rng.uniform(1.4, 2.8)
        gain = rng.uniform(0.12, 0.5)
        img = img * gain * 255.0
        nrng = np.random.default_rng(rng.randrange(1 << 30))
        shot = np.sqrt(np.maximum(img, 0) * rng.uniform(0.3, 1.5))
        img = img + nrng.normal(0, 1, img.shape) * shot + nrng.normal(0, rng.uniform(1, 5), img.shape)
        img = img + nrng.normal(0, rng.uniform(0.5, 3), img.shape[:2] + (1,))
    if rng.random() < 0.1:
        img = np.repeat(img.mean(2, keepdims=True), 3, 2)
    r = rng.random()
    if r < 0.12:
        img = cv2.GaussianBlur(img, (3, 3), rng.uniform(0.3, 0.9))
    elif r < 0.12 + MOTION_BLUR:
        img = motion_blur(img, rng)
    if rng.random() < 0.25:
        if nrng is None:
            nrng = np.random.default_rng(rng.randrange(1 << 30))
        img = img + nrng.normal(0, rng.uniform(1, 6), img.shape)
    img = np.clip(img, 0, 255).astype(np.uint8)
    if rng.random() < 0.3:
        ok, enc = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, rng.randrange(30, 92)])
        if ok:
            img = cv2.imdecode(enc, cv2.IMREAD_UNCHANGED)
    return img


def motion_blur(img, rng):
    n = rng.choice([3, 3, 5, 5, 7])
    k = np.zeros((n, n), np.float32)
    k[n // 2, :] = 1.0
    rot = cv2.getRotationMatrix2D(((n - 1) / 2, (n - 1) / 2), rng.uniform(0, 180), 1.0)
    k = cv2.warpAffine(k, rot, (n, n))
    return cv2.filter2D(img, -1, k / max(k.sum(), 1e-6))


def imread_rgb(path):
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        raise IOError(path)
    return cv2.cvtColor(img, cv2.COLOR_BGR2RGB)


ASPECTS = (None, 16 / 9, 9 / 16, 4 / 3, 3 / 4, 1.0)


def random_window(w, h, rng, min_frac=0.3):
    """A crop window of the frame with a random aspect and zoom."""
    asp = rng.choice(ASPECTS)
    if asp is None:
        asp = w / h
    frac = rng.uniform(min_frac, 1.0) if rng.random() < 0.7 else 1.0
    cw = min(w, h * asp) * frac
    ch = cw / asp
    if ch > h:
        ch = h
        cw = ch * asp
    x0 = rng.uniform(0, w - cw)
    y0 = rng.uniform(0, h - ch)
    return x0, y0, cw, ch


class Sampler:
    """Makes (picture 128x128x3 uint8, faces Nx14 [box, landmarks], ignores Mx4) samples."""

    def __init__(self, root, split="train", seed=0):
        self.root = root
        self.labels = read_labels(root)
        paths = read_split(root, f"{split}.txt")
        self.images = [p for p in paths if p.startswith("images/")]
        self.backgrounds = [p for p in paths if p.startswith("backgrounds/")]
        crops = read_crops(root)
        self.crops = [p for p in paths if p.startswith("crops/") and p in crops]
        self.crop_labels = crops
        self.clean_crops = [p for p in self.crops if crops[p][1] == 0]
        self.hands = read_hands(root)[split]
        self.mined = read_mined(MINED_FILE, set(paths)) if MINED > 0 and MINED_FILE else []
        self.rng = random.Random(seed)
        self.cache = {}
        # Frames holding a face of 20 px or more in the letterbox: sources for zoom-out mosaics.
        self.big_face_images = [p for p in self.images if len(self.labels[p][2]) and
                                (self.labels[p][2][:, 2] - self.labels[p][2][:, 0]).max() *
                                min(INPUT / self.labels[p][0], INPUT / self.labels[p][1]) >= 20] or self.images

    def _img(self, rel):
        img = self.cache.get(rel)
        if img is None:
            img = imread_rgb(os.path.join(self.root, rel))
            if len(self.cache) < 4000:
                self.cache[rel] = img
        return img

    # -- frame builders: return RGB frame, faces (N x 14, frame px), ignores (M x 4)
    def real_frame(self):
        rng = self.rng
        if self.mined and rng.random() < MINED:
            return self.mined_frame()
        rel = rng.choice(self.images)
        h, w = self._img(rel).shape[:2]
        x0, y0, cw, ch = random_window(w, h, rng, 0.25)
        out_w = int(np.clip(cw * rng.uniform(0.7, 1.6), 96, 960))
        out_h = max(64, int(round(out_w * ch / cw)))
        angle = 0.0
        if rng.random() < ROTATE:
            angle = rng.uniform(-ROTATE_MAX, ROTATE_MAX) if rng.random() < 0.7 else rng.uniform(-15, 15)
        return self.window_frame(rel, (x0, y0, cw, ch), out_w, out_h, angle)

    def mined_frame(self):
        """A window of a training frame around one of the network's false detections there, the detection
        8 to 48 px wide in the letterbox, with the frame's own faces and ignore regions."""
        rng = self.rng
        rel, box = rng.choice(self.mined)
        h, w = self._img(rel).shape[:2]
        bw, bh = box[2] - box[0], box[3] - box[1]
        asp = rng.choice((4 / 3, 16 / 9, 3 / 4, 1.0))
        cw = min(w, max(bw * 1.5, bw * INPUT / rng.uniform(8, 48) * min(1.0, asp)), h * asp)
        ch = cw / asp
        x0 = rng.uniform(max(0.0, box[2] - cw), max(0.0, min(box[0], w - cw)))
        y0 = rng.uniform(max(0.0, box[3] - ch), max(0.0, min(box[1], h - ch)))
        out_w = int(np.clip(cw * rng.uniform(0.7, 1.6), 96, 960))
        out_h = max(64, int(round(out_w * ch / cw)))
        return self.window_frame(rel, (x0, y0, cw, ch), out_w, out_h)

    def window_frame(self, rel, window, out_w, out_h, angle=0.0):
        """The window (x0, y0, w, h) of a labelled frame scaled to out_w x out_h and turned by `angle`
        degrees about its centre, with its faces (landmarks turned with them; boxes keep their size about the
        turned centre) and ignore regions. Faces cut hard by the window become ignore regions."""
        img = self._img(rel)
        _, _, faces, ign = self.labels[rel]
        x0, y0, cw, ch = window
        s, sy = out_w / cw, out_h / ch
        m = np.array([[s, 0, -x0 * s], [0, sy, -y0 * sy]], np.float64)
        if angle:
            r = cv2.getRotationMatrix2D((out_w / 2, out_h / 2), angle, 1.0)
            m = r @ np.vstack([m, [0, 0, 1]])
        frame = cv2.warpAffine(img, m.astype(np.float32), (out_w, out_h),
                               flags=cv2.INTER_LINEAR if s > 0.7 else cv2.INTER_AREA,
                               borderMode=cv2.BORDER_REPLICATE if angle else cv2.BORDER_REFLECT)

        def tf(pts):
            return pts @ m[:, :2].T + m[:, 2]

        f = faces[:, :14].astype(np.float64).copy()
        if len(f):
            c = tf(np.stack([(f[:, 0] + f[:, 2]) / 2, (f[:, 1] + f[:, 3]) / 2], 1))
            bw, bh = (f[:, 2] - f[:, 0]) * s, (f[:, 3] - f[:, 1]) * sy
            f[:, 0], f[:, 2] = c[:, 0] - bw / 2, c[:, 0] + bw / 2
            f[:, 1], f[:, 3] = c[:, 1] - bh / 2, c[:, 1] + bh / 2
            f[:, 4:14] = tf(f[:, 4:14].reshape(-1, 2)).reshape(-1, 10)
        g = ign[:, :4].astype(np.float64)
        if len(g):
            corners = np.stack([g[:, [0, 1]], g[:, [2, 1]], g[:, [0, 3]], g[:, [2, 3]]], 1).reshape(-1, 2)
            corners = tf(corners).reshape(-1, 4, 2)
            g = np.concatenate([corners.min(1), corners.max(1)], 1)
        keep, extra = [], []
        for b in f:
            bw, bh = b[2] - b[0], b[3] - b[1]
            cx0, cy0 = max(b[0], 0), max(b[1], 0)
            cx1, cy1 = min(b[2], out_w), min(b[3], out_h)
            if cx1 <= cx0 or cy1 <= cy0:
                continue
            vis = (cx1 - cx0) * (cy1 - cy0) / max(bw * bh, 1e-6)
            if vis > 0.6:
                b = b.copy()
                b[0], b[1], b[2], b[3] = cx0, cy0, cx1, cy1
                keep.append(b)
            else:
                extra.append([cx0, cy0, cx1, cy1])
        f = np.array(keep, np.float32).reshape(-1, 14)
        g = np.concatenate([g.astype(np.float32).reshape(-1, 4), np.array(extra, np.float32).reshape(-1, 4)], 0)
        return frame, f, g

    def zoom_out_frame(self):
        """Real frames with 20 px and larger faces made small with their context: a 2 x 2 or 3 x 3 mosaic of
        such frames, or one of them shrunk onto a background canvas."""
        rng = self.rng
        asp = rng.choice((4 / 3, 16 / 9, 3 / 4, 1.0))
        out_w = rng.choice((480, 640, 800))
        out_h = int(round(out_w / asp))
        if rng.random() < 0.65:
            k = rng.choice((2, 2, 3))
            tw, th = out_w // k, out_h // k
            frame = np.full((th * k, tw * k, 3), GREY, np.uint8)
            faces, ign = [], []
            for j in range(k):
                for i in range(k):
                    rel = rng.choice(self.big_face_images if rng.random() < 0.8 else self.images)
                    h, w = self._img(rel).shape[:2]
                    cw = min(w, h * tw / th) * (rng.uniform(0.6, 1.0) if rng.random() < 0.5 else 1.0)
                    ch = cw * th / tw
                    x0, y0 = rng.uniform(0, w - cw), rng.uniform(0, h - ch)
                    t, f, g = self.window_frame(rel, (x0, y0, cw, ch), tw, th)
                    frame[j * th:(j + 1) * th, i * tw:(i + 1) * tw] = t
                    f[:, 0::2] += i * tw
                    f[:, 1::2] += j * th
                    g[:, 0::2] += i * tw
                    g[:, 1::2] += j * th
                    faces.append(f)
                    ign.append(g)
            return frame, np.concatenate(faces, 0), np.concatenate(ign, 0)
        frame = np.ascontiguousarray(cv2.resize(self.background_frame(), (out_w, out_h)))
        rel = rng.choice(self.big_face_images)
        h, w = self._img(rel).shape[:2]
        shrink = rng.uniform(0.3, 0.75)
        tw = max(16, int(out_w * shrink))
        th = max(16, min(out_h, int(round(tw * h / w))))
        t, f, g = self.window_frame(rel, (0, 0, w, h), tw, th)
        x, y = rng.randrange(0, out_w - tw + 1), rng.randrange(0, out_h - th + 1)
        frame[y:y + th, x:x + tw] = t
        f[:, 0::2] += x
        f[:, 1::2] += y
        g[:, 0::2] += x
        g[:, 1::2] += y
        return frame, f, g

    def background_frame(self):
        rng = self.rng
        rel = rng.choice(self.backgrounds if rng.random() < 0.8 or not self.images else self.backgrounds)
        img = self._img(rel)
        h, w = img.shape[:2]
        x0, y0, cw, ch = random_window(w, h, rng, 0.4)
        out_w = int(np.clip(cw * rng.uniform(0.8, 1.5), 128, 960))
        out_h = max(72, int(round(out_w * ch / cw)))
        crop = img[int(y0):int(y0 + ch), int(x0):int(x0 + cw)]
        return cv2.resize(crop, (out_w, out_h), interpolation=cv2.INTER_AREA if out_w < cw else cv2.INTER_LINEAR)

    def paste_hand(self, frame, rng, near=None, avoid=()):
        """Pastes a hand crop (a hard negative), beside `near` when given, never over the `avoid` boxes."""
        rel = rng.choice(self.hands)
        hand = self._img(rel)
        fh, fw = frame.shape[:2]
        lb = min(INPUT / fw, INPUT / fh)
        size = rng.uniform(12, 70) / lb
        sc = size / max(hand.shape[:2])
        hw, hh = max(4, int(hand.shape[1] * sc)), max(4, int(hand.shape[0] * sc))
        if hw >= fw or hh >= fh:
            return
        hand = cv2.resize(hand, (hw, hh), interpolation=cv2.INTER_AREA)
        for _try in range(6):
            if near is not None and rng.random() < 0.6:
                cx = near[0] + rng.uniform(-1.5, 1.5) * (near[2] - near[0])
                cy = near[1] + rng.uniform(-0.5, 2.0) * (near[3] - near[1])
                x, y = int(np.clip(cx - hw / 2, 0, fw - hw)), int(np.clip(cy - hh / 2, 0, fh - hh))
            else:
                x, y = rng.randrange(0, fw - hw + 1), rng.randrange(0, fh - hh + 1)
            if all(covered(b, (x, y, x + hw, y + hh)) < 0.15 for b in avoid):
                break
        else:
            return
        mask = soft_mask(hw, hh, 0.5, 0.5, 0.48, 0.48, 0.25)
        roi = frame[y:y + hh, x:x + hw].astype(np.float32)
        frame[y:y + hh, x:x + hw] = (roi * (1 - mask) + hand.astype(np.float32) * mask).astype(np.uint8)

    def composite_frame(self):
        rng = self.rng
        frame = self.background_frame()
        fh, fw = frame.shape[:2]
        lb = min(INPUT / fw, INPUT / fh)
        faces, placed = [], []
        for _ in range(rng.choice([1, 1, 1, 2, 2, 3])):
            rel = rng.choice(self.clean_crops if rng.random() < 0.85 else self.crops)
            crop = self._img(rel)
            lab = self.crop_labels[rel][0]
            bw = lab[2] - lab[0]
            # Face width in the letterbox: 8..72 px, more weight on call-sized faces.
            target = math.exp(rng.uniform(math.log(8), math.log(72))) if rng.random() < 0.6 else rng.uniform(24, 72)
            sc = target / lb / max(bw, 1)
            cw_, ch_ = int(round(crop.shape[1] * sc)), int(round(crop.shape[0] * sc))
            if cw_ < 4 or cw_ >= fw or ch_ >= fh:
                continue
            for _try in range(6):
                x, y = rng.randrange(0, fw - cw_ + 1), rng.randrange(0, fh - ch_ + 1)
                box = np.array([lab[0] * sc + x, lab[1] * sc + y, lab[2] * sc + x, lab[3] * sc + y])
                if all(iou(box, p) < 0.05 for p in placed):
                    break
            else:
                continue
            img = cv2.resize(crop, (cw_, ch_), interpolation=cv2.INTER_AREA if sc < 1 else cv2.INTER_LINEAR)
            img = photometric(img, rng) if rng.random() < 0.5 else img
            bcx, bcy = (lab[0] + lab[2]) / 2 / 80, (lab[1] + lab[3]) / 2 / 80
            rx, ry = (lab[2] - lab[0]) / 80 * 0.75, (lab[3] - lab[1]) / 80 * 0.8
            mask = soft_mask(cw_, ch_, bcx, bcy, rx, ry, rng.uniform(0.15, 0.4))
            roi = frame[y:y + ch_, x:x + cw_].astype(np.float32)
            frame[y:y + ch_, x:x + cw_] = (roi * (1 - mask) + img.astype(np.float32) * mask).astype(np.uint8)
            f = np.concatenate([box, lab[4:14] * sc + np.tile([x, y], 5)]).astype(np.float32)
            faces.append(f)
            placed.append(box)
        if self.hands and rng.random() < 0.6:
            for _ in range(rng.choice([1, 1, 2])):
                self.paste_hand(frame, rng, placed[rng.randrange(len(placed))] if placed else None, placed)
        return frame, np.array(faces, np.float32).reshape(-1, 14), np.zeros((0, 4), np.float32)

    def negative_frame(self):
        frame = self.background_frame()
        if self.hands and self.rng.random() < 0.5:
            for _ in range(self.rng.choice([1, 2, 3])):
                self.paste_hand(frame, self.rng)
        return frame, np.zeros((0, 14), np.float32), np.zeros((0, 4), np.float32)

    def sample(self):
        rng = self.rng
        r = rng.random()
        if r < 0.5 - ZOOM_OUT:
            frame, faces, ign = self.real_frame()
        elif r < 0.5:
            frame, faces, ign = self.zoom_out_frame()
        elif r < 0.88:
            frame, faces, ign = self.composite_frame()
        else:
            frame, faces, ign = self.negative_frame()
        if r < 0.5 and self.hands and rng.random() < 0.3:  # hands beside real faces: the commonest false alarm
            frame = np.ascontiguousarray(frame)
            for _ in range(rng.choice([1, 1, 2])):
                self.paste_hand(frame, rng, faces[rng.randrange(len(faces)), :4] if len(faces) else None,
                                list(faces[:, :4]) + list(ign))
        fh, fw = frame.shape[:2]
        if rng.random() < 0.5:
            frame = frame[:, ::-1]
            faces = faces.copy()
            faces[:, 0::2] = fw - faces[:, 0::2]
            faces[:, [0, 2]] = faces[:, [2, 0]]
            lm = faces[:, 4:14].copy()
            faces[:, 4:14] = lm[:, FLIP_LANDMARKS]
            ign = ign.copy()
            ign[:, 0::2] = fw - ign[:, 0::2]
            ign[:, [0, 2]] = ign[:, [2, 0]]
        pic, (scale, pl, pt) = letterbox_rgb(np.ascontiguousarray(frame))
        # Colour, light, noise and JPEG on the picture the network sees, inside the letterbox's grey border.
        _, sw, sh, _, _ = letterbox_geometry(fw, fh)
        pic[pt:pt + sh, pl:pl + sw] = photometric(pic[pt:pt + sh, pl:pl + sw], rng)
        faces = faces.copy()
        faces[:, 0::2] = faces[:, 0::2] * scale + pl
        faces[:, 1::2] = faces[:, 1::2] * scale + pt
        ign = ign.copy()
        ign[:, 0::2] = ign[:, 0::2] * scale + pl
        ign[:, 1::2] = ign[:, 1::2] * scale + pt
        # Faces too small to learn become ignore regions.
        w = faces[:, 2] - faces[:, 0]
        small = w < 5
        ign = np.concatenate([ign, faces[small, :4]], 0)
        return pic, faces[~small], ign


def soft_mask(w, h, cx, cy, rx, ry, feather):
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)
    d = np.sqrt(((xs + 0.5) / w - cx) ** 2 / (rx ** 2 + 1e-6) + ((ys + 0.5) / h - cy) ** 2 / (ry ** 2 + 1e-6))
    m = np.clip((1 + feather - d) / (2 * feather), 0, 1)
    return m[..., None]


def covered(box, other):
    """Share of `box` covered by `other`."""
    iw = min(box[2], other[2]) - max(box[0], other[0])
    ih = min(box[3], other[3]) - max(box[1], other[1])
    if iw <= 0 or ih <= 0:
        return 0.0
    return iw * ih / max((box[2] - box[0]) * (box[3] - box[1]), 1e-6)


def iou(a, b):
    iw = min(a[2], b[2]) - max(a[0], b[0])
    ih = min(a[3], b[3]) - max(a[1], b[1])
    if iw <= 0 or ih <= 0:
        return 0.0
    inter = iw * ih
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


def validation_items(root, half="all"):
    """Whole validation frames (images and backgrounds) of one half of the split ("calibration", "test") or of
    both ("all"), letterboxed as the detector does: [(path, picture, faces N x 14 letterbox px,
    ignores M x 4 letterbox px)]."""
    import detscore
    labels = read_labels(root)
    items = []
    for rel in detscore.half_paths(half):
        img = imread_rgb(os.path.join(root, rel))
        pic, (scale, pl, pt) = letterbox_rgb(img)
        _, _, faces, ign = labels[rel]
        f = faces[:, :14].copy()
        f[:, 0::2] = f[:, 0::2] * scale + pl
        f[:, 1::2] = f[:, 1::2] * scale + pt
        g = ign[:, :4].copy()
        g[:, 0::2] = g[:, 0::2] * scale + pl
        g[:, 1::2] = g[:, 1::2] * scale + pt
        items.append((rel, pic, f, g))
    return items
