import { useBookActions } from "./useBookActions";
import { useBookDetail } from "./useBookDetail";
import { useAttachChoice, useExportChoice, useNewBookForm } from "./useBookForms";
import { useBookList } from "./useBookList";

/**
 * The books library's state, panel by panel: the list (and the selection),
 * the new-book form, the selected book's detail, the export's choices and
 * the files' attach choice; and the actions over them.
 */
export function useBooksLibrary(onToast: (text: string) => void) {
  const list = useBookList();
  const detail = useBookDetail(list.selected);
  const newBook = useNewBookForm();
  const exportChoice = useExportChoice();
  const attach = useAttachChoice(list.selected, list.jobs, list.books);
  const actions = useBookActions(onToast, { list, detail, newBook, exportChoice, attach });
  return { list, detail, newBook, exportChoice, attach, actions };
}

export type BooksLibraryState = ReturnType<typeof useBooksLibrary>;
