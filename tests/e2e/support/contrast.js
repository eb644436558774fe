'use strict';
// WCAG contrast of the text the page shows, measured in the engine. axe leaves text over a
// gradient or a translucent card undecided, and most of this page is exactly that, so this check
// works out every backdrop a text may stand on: for each box under the text, from the window's
// canvas up, its background colour and the colours of its gradients, mixed in order. Where a
// gradient runs under a text, the text must read on each of its stops and the midpoints between
// them, so the weakest spot counts.

const fs = require('node:fs');
const path = require('node:path');

const { ROOT } = require('./app');

// In the page: every shown text (text nodes, field values and placeholders) with its colour and
// its possible backdrops, and the contrast ratio it reaches at its weakest. Also the backdrops of
// the brand link's logo image, which the caller checks against the logo's own colours.
function measureContrast() {
  const parseColour = (text) => {
    if (!text || text === 'transparent') return [0, 0, 0, 0];
    let match = /^rgba?\(([^)]+)\)$/.exec(text);
    if (match) {
      const parts = match[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
    }
    match = /^color\(srgb ([^)]+)\)$/.exec(text);
    if (match) {
      const parts = match[1].split(/[\s/]+/).filter(Boolean).map(Number);
      return [parts[0] * 255, parts[1] * 255, parts[2] * 255, parts.length > 3 ? parts[3] : 1];
    }
    throw new Error(`unreadable colour ${text}`);
  };
  const colourPattern = /rgba?\([^)]*\)|color\(srgb[^)]*\)|transparent/g;
  const over = (top, bottom) => {
    const alpha = top[3] + bottom[3] * (1 - top[3]);
    if (alpha === 0) return [0, 0, 0, 0];
    const mix = (i) => (top[i] * top[3] + bottom[i] * bottom[3] * (1 - top[3])) / alpha;
    return [mix(0), mix(1), mix(2), alpha];
  };
  const between = (a, b) => a.map((value, i) => (value + b[i]) / 2);
  // The colours a gradient paints: its stops and the midpoints between neighbours.
  const gradientSamples = (image) => {
    const stops = (image.match(colourPattern) || []).map(parseColour);
    return stops.flatMap((stop, i) => (i === 0 ? [stop] : [between(stops[i - 1], stop), stop]));
  };
  // "linear-gradient(...), radial-gradient(...)" → one text per layer (commas inside brackets stay).
  const splitLayers = (images) => {
    if (images === 'none') return [];
    const layers = [''];
    let depth = 0;
    for (const char of images) {
      if (char === '(') depth += 1;
      if (char === ')') depth -= 1;
      if (char === ',' && depth === 0) layers.push('');
      else layers[layers.length - 1] += char;
    }
    return layers.map((layer) => layer.trim());
  };
  // The layers of one box, bottom first: background colour, then its images from the last listed.
  const layersOf = (element) => {
    const style = getComputedStyle(element);
    const layers = [[parseColour(style.backgroundColor)]];
    for (const image of splitLayers(style.backgroundImage).reverse()) layers.push(gradientSamples(image));
    return layers;
  };
  const backdrops = (element) => {
    const chain = [];
    for (let node = element; node; node = node.parentElement) chain.unshift(node);
    let candidates = [[255, 255, 255, 1]];
    for (const box of chain) {
      for (const samples of layersOf(box)) {
        const next = new Map();
        for (const sample of samples) {
          for (const below of candidates) {
            const mixed = over(sample, below).map((v, i) => (i < 3 ? Math.round(v) : 1));
            next.set(mixed.join(','), mixed);
          }
        }
        candidates = [...next.values()];
      }
    }
    return candidates;
  };
  const luminance = ([r, g, b]) => {
    const linear = (v) => {
      const c = v / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const describe = (element) => {
    const parts = [];
    for (let node = element; node && parts.length < 3; node = node.parentElement) {
      const hook = [...node.attributes].find((attribute) => attribute.name.startsWith('data-'));
      parts.unshift(node.localName + (node.classList.length ? `.${[...node.classList].join('.')}` : '') + (hook ? `[${hook.name}]` : ''));
    }
    return parts.join(' > ');
  };
  const measure = (element, text, colour) => {
    const style = getComputedStyle(element);
    const size = parseFloat(style.fontSize);
    const weight = Number(style.fontWeight) || 400;
    const large = size >= 24 || (size >= 18.66 && weight >= 700);
    const fg = parseColour(colour);
    const worst = Math.min(...backdrops(element).map((bg) => ratio(over(fg, bg), bg)));
    return { text: text.trim().slice(0, 60), where: describe(element), ratio: Math.round(worst * 100) / 100, needed: large ? 3 : 4.5 };
  };

  // The engine's computed style has no ::placeholder, so the colour comes from the style sheet's
  // ::placeholder rule, worked out where the field is (its tokens), or the engine's default grey.
  const placeholderColour = (field) => {
    const rule = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
      .find((candidate) => candidate.selectorText?.includes('::placeholder') && candidate.style.color);
    const probe = document.createElement('span');
    probe.style.color = rule ? rule.style.color : 'darkgray';
    field.parentElement.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  };
  const shown = (element) => element.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  const results = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const element = node.parentElement;
    if (!node.data.trim() || !element || element.closest('script, style, textarea') || !shown(element)) continue;
    results.push(measure(element, node.data, getComputedStyle(element).color));
  }
  for (const field of document.querySelectorAll('input:not([type="checkbox"], [type="file"]), textarea')) {
    if (!shown(field)) continue;
    if (field.value) results.push(measure(field, field.value, getComputedStyle(field).color));
    else if (field.placeholder) results.push(measure(field, field.placeholder, placeholderColour(field)));
  }
  const logo = document.querySelector('header a[data-route] img');
  return { texts: results, logoBackdrops: logo && shown(logo) ? backdrops(logo) : [] };
}

// The logo's lettering: each text colour the image draws, read from the image file itself.
function logoTextColours(file = path.join(ROOT, 'page', 'assets', 'brightloom-by-corvane-primary.svg')) {
  const svg = fs.readFileSync(file, 'utf8');
  const colours = new Set();
  for (const match of svg.matchAll(/<(?:text|tspan)\b[^>]*\bfill="#([0-9a-fA-F]{6})"/g)) colours.add(`#${match[1].toUpperCase()}`);
  return [...colours];
}

function hexToRgb(hex) {
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

function contrastRatio(a, b) {
  const luminance = ([r, g, b]) => {
    const linear = (v) => {
      const c = v / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Measures the page as it is shown now: { texts: [{ text, where, ratio, needed }], logo: [{ colour,
// ratio }] }, each ratio the weakest over every backdrop.
async function measurePage(app) {
  const { texts, logoBackdrops } = await app.executeScript(measureContrast);
  const logo = logoBackdrops.length === 0 ? [] : logoTextColours().map((colour) => ({
    colour,
    ratio: Math.round(Math.min(...logoBackdrops.map((bg) => contrastRatio(hexToRgb(colour), bg))) * 100) / 100,
  }));
  return { texts, logo };
}

module.exports = { measurePage, logoTextColours, contrastRatio };
