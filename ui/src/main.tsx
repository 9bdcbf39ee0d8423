// Entry: sizes from local storage, the page, the focus in the add field,
// and Escape leaving any text field.

import { render } from 'preact';
import { App } from './app';
import { inField } from './marking';
import { sizesLoad } from './parts';
import './style.css';

sizesLoad();
const root = document.getElementById('app');
if (root) {
  render(<App />, root);
  document.querySelector<HTMLInputElement>('input.add')?.focus();
}
document.addEventListener('keydown', (e) => {
  const el = document.activeElement;
  if (e.key === 'Escape' && el instanceof HTMLElement && inField(el)) el.blur();
});
