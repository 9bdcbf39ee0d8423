import { describe, expect, it } from 'vitest';
import css from '../src/style.css?raw';

// The colours as the style sheet declares them: the light scheme in the
// first :root block, the dark one overriding it under prefers-color-scheme.
function colours(block: string): Record<string, string> {
  return Object.fromEntries([...block.matchAll(/(--[\w-]+):\s*(#[0-9a-f]{6})\s*;/gi)].map((m) => [m[1], m[2]]));
}

const light = colours(css.match(/:root\s*\{([^}]*)\}/)?.[1] ?? '');
const dark = { ...light, ...colours(css.match(/prefers-color-scheme:\s*dark\)\s*\{\s*:root\s*\{([^}]*)\}/)?.[1] ?? '') };

// Relative luminance and contrast ratio as WCAG 2.2 defines them.
function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5]
    .map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
    .map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function ratio(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Every background text and controls sit on: the panes, the page, the
// table heads, and a row hovered, selected or marked.
const grounds = ['--panel', '--bg', '--head', '--hover', '--sel', '--marked'];

// [foreground, backgrounds, least ratio]: text needs 4.5:1, the edges of
// fields and buttons, the focus ring and the selected row's bar 3:1.
const pairs: [string, string[], number][] = [
  ['--text', grounds, 4.5],
  ['--dim', grounds, 4.5],
  ['--faint', grounds, 4.5],
  ['--danger', grounds, 4.5],
  ['--success', grounds, 4.5],
  ['--running', grounds, 4.5],
  ['--running', ['--running-bg'], 4.5], // the busy "sweep now"
  ['--warn', ['--panel'], 4.5], // warnings in the log
  ['--primary-text', ['--primary'], 4.5], // "start"
  ['--panel', ['--danger'], 4.5], // "remove?" armed
  ['--control', grounds, 3],
  ['--focus', grounds, 3],
  ['--focus-on-primary', ['--primary'], 3], // the inner ring of a focused "start"
  ['--primary', grounds, 3],
  ['--sel-line', grounds, 3],
];

// The rule that rings a focused primary button: the outer ring off the
// button (against the row), the inner one on it (against the button).
const primaryFocus = css.match(/\.btn\.primary:focus-visible\s*\{([^}]*)\}/)?.[1] ?? '';

describe('colour contrast', () => {
  it('rings a focused "start" outside the button and inside it, each in a colour that contrasts', () => {
    expect(primaryFocus).toMatch(/outline:\s*2px solid var\(--focus\)/);
    expect(Number(primaryFocus.match(/outline-offset:\s*(-?\d+)px/)?.[1])).toBeGreaterThan(0);
    expect(primaryFocus).toMatch(/box-shadow:\s*inset 0 0 0 2px var\(--focus-on-primary\)/);
  });

  it('reads the known ratios of white on black and of a grey', () => {
    expect(ratio('#ffffff', '#000000')).toBeCloseTo(21, 5);
    expect(ratio('#767676', '#ffffff')).toBeCloseTo(4.54, 2);
  });

  for (const [scheme, set] of [['light', light], ['dark', dark]] as const) {
    it(`meets the least ratios in the ${scheme} scheme`, () => {
      const short: string[] = [];
      for (const [fg, bgs, least] of pairs) {
        for (const bg of bgs) {
          expect(set[fg], `${fg} is declared`).toMatch(/^#/);
          expect(set[bg], `${bg} is declared`).toMatch(/^#/);
          const r = ratio(set[fg], set[bg]);
          if (r < least) short.push(`${fg} on ${bg}: ${r.toFixed(2)} < ${least}`);
        }
      }
      expect(short).toEqual([]);
    });
  }
});
