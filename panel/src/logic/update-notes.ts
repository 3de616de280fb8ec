// The release notes shown with an update offer: the manifest's text as plain text (the view puts it
// in a text node, so markup shows as typed), without control characters, at most NOTES_MAX_CHARS
// characters and three line breaks in a row.
export const NOTES_MAX_CHARS = 300;

export function notes_of(body: unknown): string {
  if (typeof body !== 'string') return '';
  const plain = body
    .replace(/\r\n?/g, '\n')
    .replace(/[\u0000-\u0009\u000b-\u001f\u007f-\u009f]/g, ' ')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
  // By code point, so that a character outside the BMP is never cut in half.
  const chars = Array.from(plain);
  if (chars.length <= NOTES_MAX_CHARS) return plain;
  return `${chars.slice(0, NOTES_MAX_CHARS - 1).join('').trimEnd()}…`;
}
