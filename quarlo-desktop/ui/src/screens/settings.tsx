import { NotBuiltYet } from "../ui/widgets";

export function SettingsScreen() {
  return <NotBuiltYet title="Settings" />;
}
