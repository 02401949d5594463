// Parameter values as the processor sees them. The page shows a value in the
// very text the host shows for an automated parameter, so these mirror the
// native formatting rule by rule: single-precision snapping, the
// descriptor's linear or logarithmic law in double precision, and the C
// library's decimal rounding (exact value, ties to even), which JavaScript's
// toFixed does not follow.
(function () {
  'use strict';

  const f32 = Math.fround;

  // |x| = digits / 10^scale exactly, from the double's own bits.
  function exactDecimal(x) {
    const view = new DataView(new ArrayBuffer(8));
    view.setFloat64(0, x);
    const high = view.getUint32(0);
    const low = view.getUint32(4);
    const negative = (high >>> 31) === 1;
    const exponentBits = (high >>> 20) & 0x7ff;
    let mantissa = (BigInt(high & 0xfffff) << 32n) | BigInt(low);
    let exponent;
    if (exponentBits === 0) {
      exponent = -1074;
    } else {
      mantissa |= 1n << 52n;
      exponent = exponentBits - 1075;
    }
    if (exponent >= 0) return { negative, digits: mantissa << BigInt(exponent), scale: 0 };
    return { negative, digits: mantissa * 5n ** BigInt(-exponent), scale: -exponent };
  }

  // round(digits / 10^scale * 10^places), ties to even.
  function roundScaled(digits, scale, places) {
    const shift = scale - places;
    if (shift <= 0) return digits * 10n ** BigInt(-shift);
    const divisor = 10n ** BigInt(shift);
    const quotient = digits / divisor;
    const twice = (digits % divisor) * 2n;
    if (twice > divisor || (twice === divisor && quotient % 2n === 1n)) return quotient + 1n;
    return quotient;
  }

  function withPoint(integer, places) {
    let text = integer.toString();
    if (places <= 0) return text;
    text = text.padStart(places + 1, '0');
    return text.slice(0, text.length - places) + '.' + text.slice(text.length - places);
  }

  // printf("%.*f"): the sign stays on a value that rounds to zero.
  function fixed(x, places) {
    const d = exactDecimal(x);
    return (d.negative ? '-' : '') + withPoint(roundScaled(d.digits, d.scale, places), places);
  }

  // A default-configured output stream: six significant digits, %g style.
  function general(x, precision = 6) {
    const d = exactDecimal(x);
    const sign = d.negative ? '-' : '';
    if (d.digits === 0n) return sign + '0';
    let exponent = d.digits.toString().length - 1 - d.scale;
    let n = roundScaled(d.digits, d.scale, precision - 1 - exponent);
    if (n >= 10n ** BigInt(precision)) {
      exponent += 1;
      n = roundScaled(d.digits, d.scale, precision - 1 - exponent);
    }
    const strip = (text) => (text.includes('.') ? text.replace(/0+$/, '').replace(/\.$/, '') : text);
    if (exponent < -4 || exponent >= precision) {
      const mantissa = strip(withPoint(n, precision - 1));
      const e = Math.abs(exponent);
      return sign + mantissa + 'e' + (exponent < 0 ? '-' : '+') + (e < 10 ? '0' : '') + e;
    }
    return sign + strip(withPoint(n, precision - 1 - exponent));
  }

  // nearbyint in the default rounding mode.
  function roundHalfEven(x) {
    const floor = Math.floor(x);
    const rest = x - floor;
    if (rest < 0.5) return floor;
    if (rest > 0.5) return floor + 1;
    return floor % 2 === 0 ? floor : floor + 1;
  }

  function snapToGrid(v, steps) {
    if (steps < 2) return v;
    const c = f32(steps - 1);
    // std::round: halves away from zero; v is never negative here.
    return f32(Math.round(f32(v * c)) / c);
  }

  function clampUnit(v) {
    return v < 0 ? 0 : v > 1 ? 1 : v;
  }

  function toPlain(descriptor, v) {
    if (v === 0) return descriptor.minimum;
    if (v === 1) return descriptor.maximum;
    if (descriptor.law === 1) return descriptor.minimum * Math.pow(descriptor.maximum / descriptor.minimum, v);
    return descriptor.minimum + (descriptor.maximum - descriptor.minimum) * v;
  }

  function toNormalised(descriptor, x) {
    if (descriptor.law === 1) return f32(Math.log(x / descriptor.minimum) / Math.log(descriptor.maximum / descriptor.minimum));
    return f32((x - descriptor.minimum) / (descriptor.maximum - descriptor.minimum));
  }

  function isChoice(descriptor) {
    return descriptor.choices.length > 0;
  }

  function isBoolean(descriptor) {
    return !isChoice(descriptor) && descriptor.unit === 'boolean';
  }

  // The host's text of a normalised value.
  function formatValue(descriptor, value) {
    let v = f32(Number.isFinite(value) ? value : 0);
    v = snapToGrid(clampUnit(v), descriptor.steps);
    if (isChoice(descriptor)) {
      if (descriptor.steps < 2) return descriptor.choices[0];
      const index = Math.round(f32(v * f32(descriptor.steps - 1)));
      return descriptor.choices[Math.max(0, Math.min(descriptor.choices.length - 1, index))];
    }
    if (isBoolean(descriptor)) return v > 0.5 ? 'ON' : 'OFF';
    const x = toPlain(descriptor, v);
    if (descriptor.steps >= 2) return String(roundHalfEven(x));
    const magnitude = Math.abs(x);
    if (magnitude >= 100) return general(x);
    return fixed(x, magnitude >= 10 ? 1 : 2);
  }

  // A value the processor stores as it is: a float on the step grid.
  function storable(descriptor, v) {
    return snapToGrid(f32(clampUnit(Number.isFinite(v) ? v : 0)), descriptor.steps);
  }

  // Typed text back to a normalised value, as the host's text entry reads it.
  function parseText(descriptor, raw) {
    const text = String(raw).trim();
    for (let i = 0; i < descriptor.choices.length; ++i)
      if (descriptor.choices[i].toLowerCase() === text.toLowerCase())
        return descriptor.steps < 2 ? 0 : f32(i / (descriptor.steps - 1));
    if (descriptor.unit === 'boolean') return text.toLowerCase() === 'on' || text === '1' ? 1 : 0;
    const match = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?/.exec(text);
    let x = match ? Number(match[0]) : 0;
    const low = Math.min(descriptor.minimum, descriptor.maximum);
    const high = Math.max(descriptor.minimum, descriptor.maximum);
    x = Math.max(low, Math.min(high, x));
    if (descriptor.law === 1 && x <= 0) return 0;
    const v = toNormalised(descriptor, x);
    return storable(descriptor, Number.isFinite(v) ? v : 0);
  }

  // Units that name a physical quantity are shown after the value; the
  // others describe the control and stay out of the text.
  function shownUnit(descriptor) {
    if (isChoice(descriptor) || isBoolean(descriptor)) return '';
    const unit = descriptor.unit;
    if (unit === 'enum' || unit === 'knob mark' || unit.startsWith('position') || unit === 'step') return '';
    return unit;
  }

  window.ORVIK_VALUES = Object.freeze({
    formatValue, storable, parseText, toPlain, isChoice, isBoolean, shownUnit, fixed, general, snapToGrid,
  });
})();
