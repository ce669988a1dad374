// Model output is text from outside: rendered markdown goes through the
// sanitiser (both libraries are classic scripts of the document, run before
// the modules), and nothing in it may load a resource or run a script.

const mdRenderer = new marked.Renderer();
mdRenderer.image = (href, title, text) => '<span class="img">[image: ' + escapeHTML(text || href || '') + ']</span>';
marked.setOptions({gfm: true, breaks: false, headerIds: false, mangle: false, renderer: mdRenderer});
const PURIFY = {
  FORBID_TAGS: ['style', 'img', 'picture', 'video', 'audio', 'source', 'track', 'iframe', 'frame', 'object', 'embed',
    'form', 'input', 'button', 'textarea', 'select', 'link', 'meta', 'base', 'svg', 'math', 'template'],
  // No id or name: the answer's elements would take over the page's own
  // (its dialog, Send, Stop) for lookups and styles.
  FORBID_ATTR: ['style', 'srcset', 'src', 'background', 'poster', 'action', 'formaction', 'ping', 'xlink:href', 'id', 'name'],
  ALLOW_DATA_ATTR: false,
};
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName !== 'A') return;
  const href = node.getAttribute('href') || '';
  if (!/^(https?:|mailto:|#)/i.test(href)) node.removeAttribute('href');
  node.setAttribute('target', '_blank');
  node.setAttribute('rel', 'noopener noreferrer nofollow');
});
function escapeHTML(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c]));
}
export function renderMarkdown(node, text) {
  let html;
  try { html = marked.parse(text || ''); } catch (e) { node.textContent = text; return; }
  node.innerHTML = DOMPurify.sanitize(html, PURIFY);
}
