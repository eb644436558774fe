
// Writes `markup` into `element` only when it differs from what the element holds, compared in the
// engine's own serialisation. Every render draws the whole page: rewriting what did not change
// would make a screen reader read a live region (the banners, the pill) out again at every click,
// and would take the keyboard focus off a button inside (an app tile, a stage's copy).
export function replaceMarkup(element, markup) {
  const next = document.createElement("template");
  next.innerHTML = markup;
  if (element.innerHTML !== next.innerHTML) element.innerHTML = markup;
}

// Work that outlasts a frame says so on the control that started it until it ends: the control
// shows `label` and is disabled meanwhile, and the busy list waits for it.
const frameMs = 16;
export function showWorkingUntil(work, selector, label) {
  const controls = [...document.querySelectorAll(selector)];
  const list = document.querySelector("[data-queue-list]");
  const labels = controls.map((control) => control.textContent);
  const shown = setTimeout(() => {
    for (const control of controls) {
      control.textContent = label;
      control.disabled = true;
    }
    list?.setAttribute("aria-busy", "true");
  }, frameMs);
  const done = () => {
    clearTimeout(shown);
    controls.forEach((control, i) => {
      if (control.textContent !== label) return;
      control.textContent = labels[i];
      control.disabled = false;
    });
    list?.removeAttribute("aria-busy");
  };
  Promise.resolve(work).then(done, done);
}

// An unchanged text is not set again: the sync pill is a live region, announced on every write.
export function setText(selector, value) {
  const element = document.querySelector(selector);
  if (element && element.textContent !== value) element.textContent = value;
}
