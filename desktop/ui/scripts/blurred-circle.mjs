#!/usr/bin/env node
// Prints the radial gradient that draws a circle as filter: blur() would show it, so the styles
// can carry the picture instead of a live blur (without compositing, WebKit works a live blur out
// again whenever anything near it repaints).
//
//   node scripts/blurred-circle.mjs DIAMETER BLUR [COLOUR]
//
// COLOUR is "r g b" (default "255 255 255"); with "mask" the stops are black, for a mask-image.
// The circle's opacity stays the element's own. The gradient is sampled every 8 px out to three
// deviations past the circle's edge and belongs on a square box of that reach with the circle's
// centre.

const STEP = 8;

// Share of a Gaussian of deviation sigma, centred d from the circle's centre, that falls inside it.
export function coverage(d, radius, sigma) {
  // Midpoint rule over rings of the circle, each ring's angle integrated in closed form with the
  // modified Bessel function I0 (scaled, so large arguments do not overflow).
  const rings = 2000;
  const dr = radius / rings;
  let sum = 0;
  for (let i = 0; i < rings; i += 1) {
    const rho = (i + 0.5) * dr;
    const x = (rho * d) / (sigma * sigma);
    sum += (rho / (sigma * sigma)) * Math.exp(-((rho - d) ** 2) / (2 * sigma * sigma)) * besselI0Scaled(x) * dr;
  }
  return Math.min(1, sum);
}

// exp(-x) * I0(x), from the series for small x and the asymptotic form for large x.
function besselI0Scaled(x) {
  if (x < 30) {
    let term = 1;
    let sum = 1;
    for (let k = 1; k < 200; k += 1) {
      term *= (x / (2 * k)) ** 2;
      sum += term;
      if (term < sum * 1e-16) break;
    }
    return sum * Math.exp(-x);
  }
  let term = 1;
  let sum = 1;
  for (let k = 1; k < 12; k += 1) {
    term *= ((2 * k - 1) ** 2) / (8 * k * x);
    sum += term;
  }
  return sum / Math.sqrt(2 * Math.PI * x);
}

export function blurredCircle(diameter, sigma, colour = '255 255 255') {
  const radius = diameter / 2;
  const reach = radius + 3 * sigma;
  const rgb = colour === 'mask' ? '0 0 0' : colour;
  const stops = [];
  for (let d = 0; d < reach; d += STEP) stops.push(`rgb(${rgb} / ${coverage(d, radius, sigma).toFixed(4)}) ${d}px`);
  stops.push(`rgb(${rgb} / 0) ${reach}px`);
  return { box: 2 * reach, gradient: `radial-gradient(\n    circle,\n    ${lines(stops)}\n  )` };
}

function lines(stops) {
  const rows = [];
  for (let i = 0; i < stops.length; i += 3) rows.push(stops.slice(i, i + 3).join(', '));
  return rows.join(',\n    ');
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [diameter, blur, colour = '255 255 255'] = process.argv.slice(2);
  if (!(Number(diameter) > 0) || !(Number(blur) > 0)) {
    console.error('usage: blurred-circle.mjs DIAMETER BLUR [COLOUR|mask]');
    process.exit(2);
  }
  const { box, gradient } = blurredCircle(Number(diameter), Number(blur), colour);
  console.log(`/* box ${box}px */\n${colour === 'mask' ? 'mask-image' : 'background'}: ${gradient};`);
}
