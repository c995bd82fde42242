// Draws the logo mark and writes the raster artwork: the page logo and
// favicon under public/, and the application icons under ../icons/.
// Plain Node (zlib only) so the output is the same on every machine.
// Run with `npm run artwork` after changing the drawing; commit the results.
import { deflateSync } from "node:zlib";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..");
const icons = join(web, "..", "icons");

// ---------------------------------------------------------------- drawing --

const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const clamp01 = (v) => Math.min(1, Math.max(0, v));

// Signed distances in unit coordinates (0..1 across the icon); negative inside.
const sdRoundRect = (x, y, cx, cy, hw, hh, r) => {
  const qx = Math.abs(x - cx) - hw + r;
  const qy = Math.abs(y - cy) - hh + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
};
const sdCircle = (x, y, cx, cy, r) => Math.hypot(x - cx, y - cy) - r;
const sdEllipse = (x, y, cx, cy, rx, ry, angle) => {
  const c = Math.cos(angle), s = Math.sin(angle);
  const dx = x - cx, dy = y - cy;
  const u = (dx * c + dy * s) / rx, v = (-dx * s + dy * c) / ry;
  return (Math.hypot(u, v) - 1) * Math.min(rx, ry);
};

const TOP = hex("#34b3a0");
const BOTTOM = hex("#1d5f8f");
const WHITE = [255, 255, 255];
const STONE = hex("#f3e3c3");

// Layers from back to front: [signed distance fn, colour fn, opacity].
// `detail` is off for the tiny favicon sizes, where thin strokes turn to mush.
function layers(detail) {
  const list = [];
  // Tile: a rounded square with a diagonal teal-to-deep-blue gradient.
  list.push([(x, y) => sdRoundRect(x, y, 0.5, 0.5, 0.47, 0.47, 0.22),
    (x, y) => mix(TOP, BOTTOM, clamp01((x * 0.35 + y * 0.9) / 1.25)), 1]);
  // A soft light sheen across the upper half.
  if (detail) {
    list.push([(x, y) => Math.max(sdRoundRect(x, y, 0.5, 0.5, 0.47, 0.47, 0.22), sdCircle(x, y, 0.5, -0.55, 1.0)),
      () => WHITE, 0.07]);
  }
  // Two stacked stones resting on the deck.
  list.push([(x, y) => sdEllipse(x, y, 0.475, 0.49, 0.155, 0.072, 0.04), () => STONE, 1]);
  list.push([(x, y) => sdEllipse(x, y, 0.525, 0.375, 0.098, 0.056, -0.1), () => STONE, 1]);
  // The boat: a flat-decked hull whose ends sweep up to points.
  list.push([(x, y) => {
    const t = (x - 0.5) / 0.35;
    if (Math.abs(t) >= 1) return 1;
    const deck = 0.58 - 0.1 * Math.pow(t, 6);
    const keel = deck + 0.12 * Math.pow(1 - t * t, 0.55);
    return y > deck && y < keel ? -1 : 1;
  }, () => WHITE, 1]);
  // Water: one gentle wave under the hull.
  if (detail) {
    list.push([(x, y) => {
      if (x < 0.24 || x > 0.76) {
        const ex = x < 0.24 ? 0.24 : 0.76;
        return sdCircle(x, y, ex, 0.8 + 0.016 * Math.sin((ex - 0.24) * Math.PI * 4), 0.019);
      }
      return Math.abs(y - (0.8 + 0.016 * Math.sin((x - 0.24) * Math.PI * 4))) - 0.019;
    }, () => WHITE, 0.55]);
  }
  return list;
}

// Renders the mark at `size` pixels, 8-bit RGBA, straight alpha, rows top first.
function render(size) {
  const detail = size >= 64;
  const list = layers(detail);
  const ss = 5; // supersamples per axis
  const out = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, a = 0; // premultiplied accumulation
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const x = (px + (sx + 0.5) / ss) / size;
          const y = (py + (sy + 0.5) / ss) / size;
          let cr = 0, cg = 0, cb = 0, ca = 0;
          for (const [sd, colour, opacity] of list) {
            if (sd(x, y) > 0) continue;
            const c = colour(x, y);
            const o = opacity;
            cr = c[0] * o + cr * (1 - o);
            cg = c[1] * o + cg * (1 - o);
            cb = c[2] * o + cb * (1 - o);
            ca = o + ca * (1 - o);
          }
          r += cr; g += cg; b += cb; a += ca;
        }
      }
      const n = ss * ss;
      const i = (py * size + px) * 4;
      const alpha = a / n;
      out[i] = alpha ? Math.round(r / n / alpha) : 0;
      out[i + 1] = alpha ? Math.round(g / n / alpha) : 0;
      out[i + 2] = alpha ? Math.round(b / n / alpha) : 0;
      out[i + 3] = Math.round(alpha * 255);
    }
  }
  return out;
}

// The sign-in logo's shadow, drawn here once instead of by the page: a blurred
// CSS shadow holds back WebKit's first frame by a good part of a second where
// it renders in software. Matches `box-shadow: 0 6px 18px -6px
// rgb(20 80 110 / 0.45)` on the 56 px mark with 14 px corners, as browsers
// draw it (a Gaussian blur of standard deviation 9 px, nothing under the mark
// itself), on a 112 px square centred on the mark, at `scale` pixels per px.
function renderShadow(scale) {
  const side = 112 * scale;
  const centre = 56 * scale;
  // Coverage of a rounded square, antialiased over one pixel.
  const cover = (x, y, cx, cy, half, r) =>
    clamp01(0.5 - sdRoundRect(x + 0.5, y + 0.5, cx, cy, half, half, r));
  // The shadow's shape: the mark's box shrunk by 6 px, moved 6 px down.
  let alpha = new Float64Array(side * side);
  for (let y = 0; y < side; y++)
    for (let x = 0; x < side; x++) alpha[y * side + x] = cover(x, y, centre, centre + 6 * scale, 22 * scale, 8 * scale);
  // Separable Gaussian blur out to three standard deviations.
  const sigma = 9 * scale;
  const reach = Math.ceil(3 * sigma);
  const kernel = Array.from({ length: 2 * reach + 1 }, (_, i) => Math.exp(-((i - reach) ** 2) / (2 * sigma * sigma)));
  const total = kernel.reduce((a, b) => a + b, 0);
  for (const [dx, dy] of [[1, 0], [0, 1]]) {
    const out = new Float64Array(side * side);
    for (let y = 0; y < side; y++) {
      for (let x = 0; x < side; x++) {
        let sum = 0;
        for (let k = -reach; k <= reach; k++) {
          const sx = x + k * dx, sy = y + k * dy;
          if (sx >= 0 && sx < side && sy >= 0 && sy < side) sum += alpha[sy * side + sx] * kernel[k + reach];
        }
        out[y * side + x] = sum / total;
      }
    }
    alpha = out;
  }
  const [r, g, b] = [20, 80, 110];
  const out = Buffer.alloc(side * side * 4);
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      const i = (y * side + x) * 4;
      const outside = 1 - cover(x, y, centre, centre, 28 * scale, 14 * scale);
      out[i] = r;
      out[i + 1] = g;
      out[i + 2] = b;
      out[i + 3] = Math.round(255 * 0.45 * alpha[y * side + x] * outside);
    }
  }
  return out;
}

// ------------------------------------------------------------- encoders --

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function png(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0; // filter: none
    rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// An ICO file whose images are PNGs.
function ico(sizes) {
  const images = sizes.map((s) => png(s, render(s)));
  const header = Buffer.alloc(6 + 16 * sizes.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(sizes.length, 4);
  let offset = header.length;
  sizes.forEach((s, i) => {
    const e = 6 + 16 * i;
    header[e] = s >= 256 ? 0 : s;
    header[e + 1] = s >= 256 ? 0 : s;
    header.writeUInt16LE(1, e + 4); // planes
    header.writeUInt16LE(32, e + 6); // bits per pixel
    header.writeUInt32LE(images[i].length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += images[i].length;
  });
  return Buffer.concat([header, ...images]);
}

function write(path, data) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
  console.log(`${path.replace(web + "/", "")}  ${data.length} bytes`);
}

write(join(web, "public/brand/logo-mark-192.png"), png(192, render(192)));
write(join(web, "public/brand/logo-shadow-56.png"), png(336, renderShadow(3)));
write(join(web, "public/favicon.ico"), ico([16, 32, 48]));
write(join(icons, "32x32.png"), png(32, render(32)));
write(join(icons, "128x128.png"), png(128, render(128)));
write(join(icons, "128x128@2x.png"), png(256, render(256)));
write(join(icons, "icon.ico"), ico([16, 24, 32, 48, 64, 256]));
